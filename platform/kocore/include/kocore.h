#pragma once
// kocore: strings, variants, dates, attribute lists, configuration, the message catalog,
// paths, UUIDs, URIs, the string C cursor and the cache-text encoding.
#include <kocore/ko_api.h>
#include <kocore/ko_uri.h>
#include <kocore/kob_assert.h>
#include <kocore/kob_cache.h>
#include <kocore/kob_ccursor.h>
#include <kocore/kob_config.h>
#include <kocore/kob_datavar.h>
#include <kocore/kob_date.h>
#include <kocore/kob_message.h>
#include <kocore/kob_parse.h>
#include <kocore/kob_path.h>
#include <kocore/kob_string.h>
