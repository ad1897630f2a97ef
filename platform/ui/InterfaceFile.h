#pragma once
// The interface file (GtkBuilder XML) read as data: each object's class, id, the plain
// properties given for it and the signals it names. Both backends start from this, so the
// window with GTK and without a display is made from the same file.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ui {

struct SignalDescription {
    std::string name; // e.g. "clicked"
    std::string handler; // the action's selector name, e.g. "Install:"
};

struct ObjectDescription {
    std::string className; // e.g. "GtkCheckButton"
    std::string id; // empty for objects without one
    std::map<std::string, std::string> properties; // names with '-', values as written
    std::vector<SignalDescription> signals;

    std::optional<std::string> property(const std::string& name) const;
    // GtkBuilder's spelling of booleans ("true", "yes", "1", ...); `fallback` when absent
    // or unreadable.
    bool boolProperty(const std::string& name, bool fallback) const;
    // The label as shown: mnemonic underscores removed when the object uses them.
    std::string shownLabel() const;
};

class InterfaceFile {
public:
    // The error names the file and what is wrong with it.
    static InterfaceFile load(const std::string& path, std::string& error);
    static InterfaceFile parse(const std::string& xml, const std::string& name, std::string& error);

    const std::string& name() const { return m_name; }
    const std::vector<ObjectDescription>& objects() const { return m_objects; }
    const ObjectDescription* find(const std::string& id) const;
    // The first top-level window.
    const ObjectDescription* mainWindow() const;
    // The file with every <signal> removed: actions are wired through the controls'
    // targets, never as GTK callbacks looked up by symbol name.
    const std::string& builderXml() const { return m_builderXml; }

private:
    std::string m_name;
    std::vector<ObjectDescription> m_objects;
    std::string m_builderXml;
};

std::string stripMnemonic(const std::string& label);

} // namespace ui
