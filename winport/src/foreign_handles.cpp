/*
 * Lets objects from another library live in the handle table. insertForeignHandle wraps a
 * HandleObject in a KernelObject, lookupForeignHandle unwraps it, and closing the handle passes
 * handleClosed on to the wrapped object.
 */
#include "kernel_object.h"

#include "winport/bus_io.h"

namespace winport::busio {
namespace {

// Holds another library's object in the handle table.
class ForeignHandle final : public KernelObject {
public:
    explicit ForeignHandle(std::shared_ptr<HandleObject> object) : object(std::move(object)) {}
    void handleClosed() override { object->handleClosed(); }

    const std::shared_ptr<HandleObject> object;
};

} // namespace

HandleObject::~HandleObject() = default;

// Does nothing by default, so a foreign object overrides it only when closing matters.
void HandleObject::handleClosed() {}

HANDLE insertForeignHandle(std::shared_ptr<HandleObject> object)
{
    return insertHandle(std::make_shared<ForeignHandle>(std::move(object)));
}

std::shared_ptr<HandleObject> lookupForeignHandle(HANDLE handle)
{
    const auto holder = lookupHandle<ForeignHandle>(handle);
    // A handle that does not hold a ForeignHandle yields null.
    return holder ? holder->object : nullptr;
}

} // namespace winport::busio
