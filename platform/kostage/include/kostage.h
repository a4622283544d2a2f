#pragma once
// kostage: the step engine that reads data-flow job documents for the job converter.
// This platform does not run data flows; it reads what the converter needs from the
// document: the first <properties> element and the WFINPUTS / WFOUTPUTS tables.
#include <kostage/step_engine.h>
