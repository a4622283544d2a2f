#pragma once
// kovault: the repository library as this platform offers it. Repositories are named
// configurations only; job references resolve to local files and nothing is ever fetched.
// Lineage is a small graph of what a job's lineage rows name, written as text; the host's
// file cache is kept but not read through.
#include <kovault/file_cache.h>
#include <kovault/file_name.h>
#include <kovault/lineage.h>
#include <kovault/repository.h>
