#pragma once
// Symbols the platform layer offers to hosts and plugins. Everything else in libkowf.so
// is built with hidden visibility.
#define KO_API __attribute__((visibility("default")))
