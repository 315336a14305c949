// Where an armed test fault can make a service fail; nothing in product builds.
#pragma once

#include "winport/test_hooks.h"

#ifdef WINPORT_TEST_HOOKS
#define WINPORT_FAULT(service) (::winport::testhooks::fires(::winport::testhooks::Service::service))
#define WINPORT_BEFORE_BUS_FOLDER_LISTED() (::winport::testhooks::runBeforeBusFolderIsListed())
#define WINPORT_BEFORE_TAKING_PRESENCE() (::winport::testhooks::runBeforeTakingPresence())
#else
#define WINPORT_FAULT(service) false
#define WINPORT_BEFORE_BUS_FOLDER_LISTED() ((void)0)
#define WINPORT_BEFORE_TAKING_PRESENCE() ((void)0)
#endif
