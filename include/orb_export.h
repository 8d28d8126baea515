// Symbol visibility of the core library.
//
// Everything is hidden by default (-fvisibility=hidden). ORB_EXPORT marks the
// host entry points and the classes and functions the core exports to driver
// plug-ins; ORB_HIDDEN marks members of exported classes that plug-ins must
// not reach (they stay internal to the core).
#ifndef ORB_INCLUDE_ORB_EXPORT_H_
#define ORB_INCLUDE_ORB_EXPORT_H_

#if defined(_WIN32)
#define ORB_EXPORT __declspec(dllexport)
#define ORB_HIDDEN
#else
#define ORB_EXPORT __attribute__((visibility("default")))
#define ORB_HIDDEN __attribute__((visibility("hidden")))
#endif

#if defined(__GNUC__)
#define ORB_PRINTF_FORMAT(fmt_index, first_arg) \
  __attribute__((format(printf, fmt_index, first_arg)))
#else
#define ORB_PRINTF_FORMAT(fmt_index, first_arg)
#endif

#endif  // ORB_INCLUDE_ORB_EXPORT_H_
