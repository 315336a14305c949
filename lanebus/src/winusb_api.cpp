#include "channel.h"
#include "debug_log.h"

namespace {

template <class Function>
Function entryPoint(HMODULE module, const char* name)
{
    // Entry points come back untyped; they are called with WinUSB's own signatures.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

} // namespace

std::unique_ptr<WinUsbApi> buildWinUsbApi()
{
    auto api = std::make_unique<WinUsbApi>();
    api->module = LoadLibraryW(L"winusb.dll");
    if (api->module == nullptr) {
        debugLog("LANEBUS: Unable to load winusb.dll\n");
        return api;
    }
    api->initialize = entryPoint<WinUsbInitializeFn>(api->module, "WinUsb_Initialize");
    api->free = entryPoint<WinUsbFreeFn>(api->module, "WinUsb_Free");
    api->queryInterfaceSettings =
        entryPoint<WinUsbQueryInterfaceSettingsFn>(api->module, "WinUsb_QueryInterfaceSettings");
    api->queryDeviceInformation =
        entryPoint<WinUsbQueryDeviceInformationFn>(api->module, "WinUsb_QueryDeviceInformation");
    api->queryPipe = entryPoint<WinUsbQueryPipeFn>(api->module, "WinUsb_QueryPipe");
    api->readPipe = entryPoint<WinUsbReadPipeFn>(api->module, "WinUsb_ReadPipe");
    api->writePipe = entryPoint<WinUsbWritePipeFn>(api->module, "WinUsb_WritePipe");
    api->allFound = api->initialize && api->free && api->queryInterfaceSettings &&
                            api->queryDeviceInformation && api->queryPipe && api->readPipe &&
                            api->writePipe
                        ? 1
                        : 0;
    return api;
}
