#pragma once
// The one header a C++ host or plugin includes: the platform types the engine's interfaces
// use, the call context, the keyed container and the log calls.
#include <flowcommon.h>
#include <kocore.h>
#include <kotrace.h>

#include <kowf/log.h>
#include <kowf/multi_container.h>
#include <kowf/we_callctx.h>
#include <kowf/we_defaultvalue.h>
#include <kowf/we_engine.h>
#include <kowf/we_exec.h>
#include <kowf/we_execnode.h>
#include <kowf/we_job.h>
#include <kowf/we_jobfragment.h>
#include <kowf/we_jobnode.h>
#include <kowf/we_jobnode_defval.h>
#include <kowf/we_jobvars.h>
#include <kowf/we_resource.h>
#include <kowf/we_test.h>
#include <kowf/wp_discovery.h>
#include <kowf/wp_execnode.h>
#include <kowf/wp_plugin.h>
