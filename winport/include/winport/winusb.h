// The WinUSB interface as the product calls it, for hosts that lack it. The
// stand-in library "winusb" implements these over the simulated bus.
#pragma once

#include "winport/windows.h"

using WINUSB_INTERFACE_HANDLE = void*;
using PWINUSB_INTERFACE_HANDLE = WINUSB_INTERFACE_HANDLE*;

#pragma pack(push, 1)
// Packed to one byte so that the nine fields lie exactly as in the USB interface descriptor on the
// wire.
struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
#pragma pack(pop)
using PUSB_INTERFACE_DESCRIPTOR = USB_INTERFACE_DESCRIPTOR*;

// Numbered like the transfer type in the two low bits of a USB endpoint's attributes.
enum USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
};

struct WINUSB_PIPE_INFORMATION {
    USBD_PIPE_TYPE PipeType;
    // PipeId is the USB endpoint address, where bit 7 set means IN; it is the value that ReadPipe
    // and WritePipe take.
    UCHAR PipeId;
    USHORT MaximumPacketSize;
    UCHAR Interval;
};
using PWINUSB_PIPE_INFORMATION = WINUSB_PIPE_INFORMATION*;

// Asks WinUsb_QueryDeviceInformation for speed; the buffer receives one UCHAR holding LowSpeed,
// FullSpeed or HighSpeed.
constexpr ULONG DEVICE_SPEED = 0x01;
constexpr UCHAR LowSpeed = 0x01;
constexpr UCHAR FullSpeed = 0x02;
constexpr UCHAR HighSpeed = 0x03;

extern "C" {

BOOL WinUsb_Initialize(HANDLE deviceHandle, PWINUSB_INTERFACE_HANDLE interfaceHandle);
BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle);
BOOL WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                   UCHAR alternateInterfaceNumber,
                                   PUSB_INTERFACE_DESCRIPTOR descriptor);
// bufferLength is in and out: it gives the buffer's size and returns how many bytes were written
// into it.
BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG informationType,
                                   PULONG bufferLength, PVOID buffer);
BOOL WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR alternateInterfaceNumber,
                      UCHAR pipeIndex, PWINUSB_PIPE_INFORMATION pipeInformation);
// With an OVERLAPPED, the count comes later from GetOverlappedResult instead of lengthTransferred.
BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                     ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped);
BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                      ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped);

} // extern "C"
