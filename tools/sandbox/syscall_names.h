// Only read by the preprocessor (CMakeLists.txt): its __NR_ macros become syscall_names.inc.
#include <sys/syscall.h>
