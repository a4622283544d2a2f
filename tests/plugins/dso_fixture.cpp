// A minimal loadable library for the shared-library tests.
extern "C" __attribute__((visibility("default"))) int kowf_dso_fixture_answer() { return 42; }
