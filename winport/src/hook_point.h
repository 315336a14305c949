// Where an armed test fault can make a service fail; nothing in product builds.
#pragma once

#include "winport/test_hooks.h"

#ifdef WINPORT_TEST_HOOKS
// With test hooks built in, a fault armed for the named Service makes its call site fail, and each
// BEFORE macro runs the test's code at that point.
#define WINPORT_FAULT(service) (::winport::testhooks::fires(::winport::testhooks::Service::service))
#define WINPORT_BEFORE_BUS_FOLDER_LISTED() (::winport::testhooks::runBeforeBusFolderIsListed())
#define WINPORT_BEFORE_TAKING_PRESENCE() (::winport::testhooks::runBeforeTakingPresence())
#define WINPORT_BEFORE_CONNECTING_TO_DEVICE() (::winport::testhooks::runBeforeConnectingToDevice())
#define WINPORT_PROC_FOLDER() (::winport::testhooks::procFolder())
#else
// Without test hooks, faults never fire, the BEFORE points do nothing, and the proc folder is the
// real /proc.
#define WINPORT_FAULT(service) false
#define WINPORT_BEFORE_BUS_FOLDER_LISTED() ((void)0)
#define WINPORT_BEFORE_TAKING_PRESENCE() ((void)0)
#define WINPORT_BEFORE_CONNECTING_TO_DEVICE() ((void)0)
#define WINPORT_PROC_FOLDER() (std::string("/proc"))
#endif
