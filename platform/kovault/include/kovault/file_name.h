#pragma once
#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

// The local file a job reference names. Nothing is fetched and no repository is consulted:
//  - a plain path gives itself; *relative is true unless it starts with '/';
//  - a file: URI gives its decoded local path (file:/a, file:///a, file://localhost/a give
//    /a; *relative false); another host, a relative path, a query or a fragment fails;
//  - a reference of any other scheme fails with
//    "repository access is not available for '<scheme>' references".
// `subject` (the security subject, may be null) and `repository` are accepted and unused.
// `reference` and `file` may be the same string: the reference is read before file is
// written. `relative` may be null. On failure `error` says why and file is unchanged; on
// success error is emptied.
KO_API bool generateFilenameFromURIandRepository(void* subject, const KobString& reference, const KobString& repository,
                                                 KobString& file, bool* relative, KobString& error);
