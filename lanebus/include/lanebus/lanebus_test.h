/* lanebus test access: present only in libraries built with LANEBUS_TEST_ACCESS
 * (test builds; never the product DLL). Not installed. */
#ifndef LANEBUS_LANEBUS_TEST_H
#define LANEBUS_LANEBUS_TEST_H

#include "lanebus/lanebus.h"

#if !defined(LANEBUS_TEST_ACCESS)
#error "lanebus_test.h needs a lanebus built with LANEBUS_TEST_ACCESS"
#endif

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Appends an entry to the channel list as enumeration would: the next id,
 * the name "MERO28B #<id>", the device path as given and the kind (1: pipe
 * driver, whose pipes are "<path>\PIPE00" and "<path>\PIPE01"; 2: WinUSB;
 * any other value: a channel without a transport). Returns the id, or
 * LANEBUS_ENOCHANNEL for a null path. The next lanebusEnumerate or
 * lanebusDeinitialize drops the entry like any other. */
LANEBUS_API int32_t lanebusTestAddChannel(const wchar_t* devicePath, int32_t kind);

#ifdef __cplusplus
}
#endif

#endif
