# Included before project() when ORB_I386 is on: the 32-bit flags go into the
# initial compiler and linker flags, so the compiler checks, the pointer size,
# the library architecture and every find_* already see the i386 target.
# (add_compile_options alone would only reach our own targets.)
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_INIT "-m32")
endforeach()
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-m32")
endforeach()
