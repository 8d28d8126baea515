#!/usr/bin/env bash
# Binary checks of one built module, as a server would load it:
# - it is an ELF shared object of the expected class (32 or 64 bit);
# - its dynamic symbol table exports exactly what the committed list allows
#   (names demangled, argument lists dropped, so one list serves i386 and
#   amd64), and every name the list marks "required" is there;
# - a run path, if any, names nothing but the module's own folder;
# - no glibc symbol version newer than the given maximum is referenced;
# - no text relocations and no executable stack;
# - with --self-contained: no reference to a shared libstdc++/libgcc and no
#   shared library needed beyond the C library and the allowed extras.
# Prints the glibc versions the module needs, newest first, with the symbols.
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: check_exports.sh --lib FILE --allowed LIST --max-glibc X.Y
                        [--elf-class 32|64] [--self-contained]
                        [--needed NAME]...
LIST: one demangled name per line without its argument list; "required NAME"
for names that must be exported; '#' starts a comment.
USAGE
}

lib="" allowed="" max_glibc="" elf_class="" self_contained=0
extra_needed=()
while [ $# -gt 0 ]; do
  case "$1" in
    --lib) lib="$2"; shift ;;
    --allowed) allowed="$2"; shift ;;
    --max-glibc) max_glibc="$2"; shift ;;
    --elf-class) elf_class="$2"; shift ;;
    --self-contained) self_contained=1 ;;
    --needed) extra_needed+=("$2"); shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "check_exports: unknown option '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$lib" ] || [ -z "$allowed" ] || [ -z "$max_glibc" ]; then usage >&2; exit 2; fi
for tool in nm objdump readelf c++filt perl; do
  command -v "$tool" >/dev/null || { echo "check_exports: $tool not found (binutils)" >&2; exit 2; }
done
if [ ! -f "$lib" ]; then echo "check_exports: $lib does not exist" >&2; exit 1; fi

name=$(basename "$lib")
failures=0
fail() { echo "FAIL [$name]: $*"; failures=$((failures + 1)); }

# --- ELF type and class ----------------------------------------------------
header=$(readelf -hW "$lib")
grep -Eq 'Type:[[:space:]]+DYN' <<<"$header" || fail "not a shared object"
if [ -n "$elf_class" ]; then
  grep -Eq "Class:[[:space:]]+ELF$elf_class\$" <<<"$header" || fail "not ELF$elf_class"
fi

# --- exported symbols ------------------------------------------------------
# nm -D --defined-only: every symbol another object can bind to (weak ones
# included). Demangle, then drop the argument list and qualifiers.
exported=$(nm -D --defined-only "$lib" | awk '{ print $NF }' | sed 's/@.*//' | c++filt |
  perl -pe 's/(\((?:[^()]++|(?1))*\))(?: const)?(?: volatile)?(?: &&?)?$//' | LC_ALL=C sort -u)
allowed_names=$(sed -e 's/#.*//' -e 's/^required[[:space:]]\{1,\}//' \
  -e 's/[[:space:]]*$//' "$allowed" | grep -v '^$' | LC_ALL=C sort -u)
required_names=$(sed -e 's/#.*//' -e 's/[[:space:]]*$//' "$allowed" |
  sed -n 's/^required[[:space:]]\{1,\}//p' | LC_ALL=C sort -u)

unexpected=$(LC_ALL=C comm -23 <(printf '%s\n' "$exported") <(printf '%s\n' "$allowed_names"))
if [ -n "$unexpected" ]; then
  fail "exports symbols missing from $(basename "$allowed"):"
  while IFS= read -r s; do echo "      $s"; done <<<"$unexpected"
fi
missing=$(LC_ALL=C comm -13 <(printf '%s\n' "$exported") <(printf '%s\n' "$required_names"))
if [ -n "$missing" ]; then
  fail "does not export required symbols:"
  while IFS= read -r s; do echo "      $s"; done <<<"$missing"
fi
absent=$(LC_ALL=C comm -13 <(printf '%s\n' "$exported") <(printf '%s\n' "$allowed_names") |
  LC_ALL=C comm -23 - <(printf '%s\n' "$required_names"))
if [ -n "$absent" ]; then
  echo "note [$name]: allowed but not exported (harmless):"
  while IFS= read -r s; do echo "      $s"; done <<<"$absent"
fi

# --- symbol versions -------------------------------------------------------
# objdump -T shows the version each dynamic symbol is bound to, e.g.
# "00000000      DF *UND*  00000000 (GLIBC_2.34) pthread_create".
dynsyms=$(objdump -T "$lib" | sed '1,/DYNAMIC SYMBOL TABLE/d')
versions=$(grep -o '(\{0,1\}GLIBC_[0-9][0-9.]*)\{0,1\}' <<<"$dynsyms" | tr -d '()' |
  sed 's/^GLIBC_//' | sort -uV)
newest=$(tail -n 1 <<<"$versions")
if [ -n "$newest" ]; then
  top=$(printf '%s\n%s\n' "$newest" "$max_glibc" | sort -V | tail -n 1)
  if [ "$top" != "$max_glibc" ]; then
    fail "needs GLIBC_$newest, newer than the allowed GLIBC_$max_glibc:"
    awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\(?GLIBC_/) {
        v = $i; gsub(/[()]/, "", v); sub(/^GLIBC_/, "", v); print v, $NF } }' <<<"$dynsyms" |
      while read -r v s; do
        if [ "$(printf '%s\n%s\n' "$v" "$max_glibc" | sort -V | tail -n 1)" != "$max_glibc" ]; then
          echo "      GLIBC_$v $s"
        fi
      done
  fi
fi
echo "info [$name]: glibc versions needed: $(sed 's/^/GLIBC_/' <<<"$versions" | sort -rV |
  tr '\n' ' ')"
echo "info [$name]: symbols of the newest glibc versions:"
awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^\(?GLIBC_2\.(2[5-9]|[3-9][0-9])\)?$/) {
    v = $i; gsub(/[()]/, "", v); print "      " v, $NF } }' <<<"$dynsyms" | sort -rV -k1,1 -k2

# --- relocations and stack -------------------------------------------------
dynamic=$(readelf -dW "$lib")
if grep -Eq '\(TEXTREL\)|TEXTREL' <<<"$dynamic"; then fail "has text relocations (TEXTREL)"; fi
stack=$(readelf -lW "$lib" | awk '$1 == "GNU_STACK"')
if [ -z "$stack" ]; then
  fail "has no GNU_STACK header (the loader would make the stack executable)"
elif grep -q 'RWE' <<<"$stack"; then
  fail "asks for an executable stack"
fi

# A run path may only name the module's own folder: a build path would not
# exist on a server, and an empty element means the current folder.
runpaths=$(sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p' <<<"$dynamic")
if [ -n "$runpaths" ]; then
  rest="$runpaths"
  while :; do
    e=${rest%%:*}
    # shellcheck disable=SC2016  # the loader's own token, not a variable
    case "$e" in
      '$ORIGIN'|'$ORIGIN/'*|'${ORIGIN}'|'${ORIGIN}/'*) ;;
      '') fail "run path '$runpaths' has an empty element (the current folder)" ;;
      *) fail "run path '$runpaths' names $e" ;;
    esac
    [ "$rest" = "${rest#*:}" ] && break
    rest=${rest#*:}
  done
fi

# --- self-contained run-time -----------------------------------------------
if [ "$self_contained" = 1 ]; then
  runtime_refs=$(grep -Eo '\((GLIBCXX|CXXABI|GCC)_[0-9.]*\)[[:space:]]+[^[:space:]]+' <<<"$dynsyms" ||
    true)
  if [ -n "$runtime_refs" ]; then
    fail "binds to a shared C++ run-time library:"
    while IFS= read -r s; do echo "      $s"; done <<<"$runtime_refs"
  fi
  needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")
  ok_needed=(libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1 ld-linux.so.2
             ld-linux-x86-64.so.2 "${extra_needed[@]}")
  while IFS= read -r n; do
    [ -z "$n" ] && continue
    found=0
    for o in "${ok_needed[@]}"; do [ "$n" = "$o" ] && found=1; done
    [ "$found" = 1 ] || fail "needs the shared library $n"
  done <<<"$needed"
  echo "info [$name]: needs $(tr '\n' ' ' <<<"$needed")"
fi

if [ "$failures" -gt 0 ]; then
  echo "check_exports: $name: $failures problem(s)"
  exit 1
fi
echo "check_exports: $name: ok"
