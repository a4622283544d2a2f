#pragma once
// kotrace: loggers by category. Thresholds come from the configuration (KOLOG/LEVEL,
// KOLOG/LEVEL/<category>); records go to stderr or to the file named by KOLOG/FILE.
#include <kotrace/logger.h>
