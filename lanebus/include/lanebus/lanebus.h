/* lanebus: finds the KOVA40/MERO28 boxes on USB, opens channels to them and
 * moves bulk data through a plain C interface. Every function returns a
 * signed 32-bit result; negative values are the LANEBUS_E* codes below. */
#ifndef LANEBUS_LANEBUS_H
#define LANEBUS_LANEBUS_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(LANEBUS_BUILDING)
#define LANEBUS_API __declspec(dllexport)
#else
#define LANEBUS_API __declspec(dllimport)
#endif
#else
#define LANEBUS_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    LANEBUS_OK = 0,
    LANEBUS_ENOCHANNEL = -1,  /* no such channel id */
    LANEBUS_ENOSLOT = -3,     /* all 64 channel slots taken */
    LANEBUS_EHANDLE = -4,     /* bad handle, or no channel in that slot */
    LANEBUS_EWRITE = -5,      /* the transport refused the write, or took fewer bytes */
    LANEBUS_EPIPES = -6,      /* the open failed: the pipe files did not both open; or the
                                 WinUSB transport is not complete (winusb.dll or one of its
                                 functions missing, the device file not opened, WinUSB's
                                 set-up or a query failed, no bulk IN or no bulk OUT pipe);
                                 or memory, events or the reader thread could not be had.
                                 Nothing of the channel is kept and the slot stays free */
    LANEBUS_ETHREAD = -7,     /* the reader thread did not end; the channel stays open */
    LANEBUS_ETIMEOUT = -8,    /* the wait for data timed out */
    LANEBUS_EDOWN = -9,       /* the channel is not operational */
    LANEBUS_EEMPTY = -11      /* nothing received */
};

/* Callback kinds for lanebusSetCallback. */
enum { LANEBUS_DATA_CALLBACK = 1, LANEBUS_ERROR_CALLBACK = 2 };

/* Called on the channel's reader thread: kind 1 after each received buffer,
 * kind 2 after a failed read. */
typedef void (*ChannelCallback)(int32_t kind, uint32_t userValue);

LANEBUS_API int32_t lanebusInitialize(void);
LANEBUS_API int32_t lanebusDeinitialize(void);
LANEBUS_API int32_t lanebusEnumerate(void);
LANEBUS_API int32_t lanebusGetChannelCount(void);
LANEBUS_API int32_t lanebusGetChannelName(uint32_t channelId, char* nameBuffer, uint32_t bufferSize);
LANEBUS_API int32_t lanebusOpen(uint32_t channelId, uint32_t bufferCount);
LANEBUS_API int32_t lanebusClose(int32_t handle);
LANEBUS_API int32_t lanebusWrite(int32_t handle, const void* data, int32_t length);
LANEBUS_API int32_t lanebusRead(int32_t handle, void* buffer, uint32_t bufferSize, int32_t* received);
LANEBUS_API int32_t lanebusReadWait(int32_t handle, uint32_t timeoutMs, void* buffer,
                                    uint32_t bufferSize, int32_t* received);
LANEBUS_API int32_t lanebusSetCallback(int32_t handle, ChannelCallback handler, int32_t which,
                                       uint32_t userValue);
/* eventHandle is a Windows event HANDLE; it stays the caller's. */
LANEBUS_API int32_t lanebusSetNotificationEvent(int32_t handle, void* eventHandle);

#ifdef __cplusplus
}
#endif

#endif
