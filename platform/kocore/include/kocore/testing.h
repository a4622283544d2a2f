#pragma once
// Test hooks of kocore. Each section belongs to the part of kocore it opens up.
#include <cstddef>

#include <kocore/ko_api.h>
#include <kocore/kob_assert.h>
#include <kocore/kob_config.h>

// Message catalog: entry `index` of the sorted table, its number in *number; null past
// the end.
KO_API size_t kobMessageCatalogSize() noexcept;
KO_API const char* kobMessageCatalogEntry(size_t index, int* number) noexcept;
