#include "platform/ui/Nib.h"

namespace ui {

ObjcObject* Nib::object(const std::string& id) const
{
    auto it = m_objects.find(id);
    return it == m_objects.end() ? nullptr : it->second.get();
}

void Nib::add(const std::string& id, std::unique_ptr<ObjcObject> object)
{
    if (!m_mainWindow)
        if (auto* window = dynamic_cast<Window*>(object.get()))
            m_mainWindow = window;
    m_objects[id] = std::move(object);
}

} // namespace ui
