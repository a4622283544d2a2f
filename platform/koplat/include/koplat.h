#pragma once
// koplat: monotonic time stamps, local time texts and shared libraries (plugins).
// <dlfcn.h> stays behind this header.
#include <koplat/np_dso.h>
#include <koplat/np_stamp.h>
