// Where an armed test fault can make a service fail; nothing in product builds.
#pragma once

#include "winport/test_hooks.h"

#ifdef WINPORT_TEST_HOOKS
#define WINPORT_FAULT(service) (::winport::testhooks::fires(::winport::testhooks::Service::service))
#else
#define WINPORT_FAULT(service) false
#endif
