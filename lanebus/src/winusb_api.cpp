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
    // The record first: when memory runs out, nothing is loaded yet.
    auto api = std::make_unique<WinUsbApi>();
    // From the system folder only: a winusb.dll planted beside the program (a
    // downloads folder, say) or in the current folder would otherwise run in it.
    api->module.reset(LoadLibraryExW(L"winusb.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    const HMODULE module = api->module.get();
    if (module == nullptr) {
        debugLog("LANEBUS: Unable to load winusb.dll\n");
        return api;
    }
    api->initialize = entryPoint<WinUsbInitializeFn>(module, "WinUsb_Initialize");
    api->free = entryPoint<WinUsbFreeFn>(module, "WinUsb_Free");
    api->queryInterfaceSettings =
        entryPoint<WinUsbQueryInterfaceSettingsFn>(module, "WinUsb_QueryInterfaceSettings");
    api->queryDeviceInformation =
        entryPoint<WinUsbQueryDeviceInformationFn>(module, "WinUsb_QueryDeviceInformation");
    api->queryPipe = entryPoint<WinUsbQueryPipeFn>(module, "WinUsb_QueryPipe");
    api->readPipe = entryPoint<WinUsbReadPipeFn>(module, "WinUsb_ReadPipe");
    api->writePipe = entryPoint<WinUsbWritePipeFn>(module, "WinUsb_WritePipe");
    api->allFound = api->initialize && api->free && api->queryInterfaceSettings &&
                            api->queryDeviceInformation && api->queryPipe && api->readPipe &&
                            api->writePipe
                        ? 1
                        : 0;
    return api;
}
