// The shared library is brisolt_core linked whole; its only exports are the
// C functions declared in brisolt.h.
#include "brisolt.h"
