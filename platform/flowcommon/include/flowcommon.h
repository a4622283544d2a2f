#pragma once
// The workflow base types shared by the engine, its plugins and hosts: enum texts, the
// row cursor interface with its in-memory implementation, and property sets.
#include <flowcommon/property_set.h>
#include <flowcommon/resident_cursor.h>
#include <flowcommon/we_cursor.h>
#include <flowcommon/we_enums.h>
