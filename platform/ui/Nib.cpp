/*
 * Keeps the objects made for an interface file under their ids: add takes ownership and notes the
 * first window, and withWindow gives up a nib that has none.
 */
#include "platform/ui/Nib.h"

namespace ui {

ObjcObject* Nib::object(const std::string& id) const
{
    auto it = m_objects.find(id);
    return it == m_objects.end() ? nullptr : it->second.get();
}

std::unique_ptr<Nib> Nib::withWindow(std::unique_ptr<Nib> nib, std::string& error)
{
    if (!nib->mainWindow()) {
        error = nib->file().name() + ": no window in the interface file";
        return nullptr;
    }
    error.clear();
    return nib;
}

void Nib::add(const std::string& id, std::unique_ptr<ObjcObject> object)
{
    // A window already set through setMainWindow stays the main one.
    if (!m_mainWindow)
        if (auto* window = dynamic_cast<Window*>(object.get()))
            m_mainWindow = window;
    m_objects[id] = std::move(object);
}

} // namespace ui
