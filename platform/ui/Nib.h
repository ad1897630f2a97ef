#pragma once
// The objects made from an interface file by one backend, looked up by their ids.

#include "platform/objc/ObjcObject.h"
#include "platform/ui/Controls.h"
#include "platform/ui/InterfaceFile.h"

#include <map>
#include <memory>
#include <string>

namespace ui {

class Nib {
public:
    explicit Nib(InterfaceFile file)
        : m_file(std::move(file))
    {
    }
    virtual ~Nib() = default;
    Nib(const Nib&) = delete;
    Nib& operator=(const Nib&) = delete;

    // The control or window made for `id`; nullptr for ids without one (layout boxes,
    // labels that only describe others) and for unknown ids.
    ObjcObject* object(const std::string& id) const;
    // `nib` when it has a window; nullptr with `error` set otherwise.
    static std::unique_ptr<Nib> withWindow(std::unique_ptr<Nib> nib, std::string& error);
    Window* mainWindow() const { return m_mainWindow; }
    const InterfaceFile& file() const { return m_file; }

protected:
    void add(const std::string& id, std::unique_ptr<ObjcObject> object);
    void setMainWindow(Window* window) { m_mainWindow = window; }
    // Backends drop their controls before the toolkit objects beneath them go.
    void clearObjects() { m_objects.clear(); }

private:
    InterfaceFile m_file;
    std::map<std::string, std::unique_ptr<ObjcObject>> m_objects;
    Window* m_mainWindow = nullptr;
};

} // namespace ui
