#pragma once
// kofiles: files and folders over POSIX. Free functions return a code (kofiles/np_codes.h)
// with a text from np_fio_errdesc / np_dir_errdesc.
#include <kofiles/np_codes.h>
#include <kofiles/np_dir.h>
#include <kofiles/np_fio.h>
