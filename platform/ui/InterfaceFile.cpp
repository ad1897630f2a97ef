/*
 * Reads interface XML into a flat list of object descriptions and a second, signal-free copy of
 * the XML. load() only fetches the text and hands it to parse(), which collects the descriptions
 * and then strips the signals from the same document. Lookups afterwards walk the list in file
 * order. On failure an empty InterfaceFile comes back with the error set; success clears it.
 */
#include "platform/ui/InterfaceFile.h"

#include <glib.h>
#include <pugixml.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace ui {
namespace {

std::string normalisedName(std::string name)
{
    // Both spellings share one key: "use_underline" is stored as "use-underline".
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

void collect(pugi::xml_node node, std::vector<ObjectDescription>& out)
{
    for (pugi::xml_node child : node.children()) {
        if (std::string_view(child.name()) != "object") {
            collect(child, out);
            continue;
        }
        ObjectDescription object;
        object.className = child.attribute("class").value();
        object.id = child.attribute("id").value();
        for (pugi::xml_node element : child.children()) {
            std::string_view tag = element.name();
            // A property that holds an object has no plain value; the nested object gets its own
            // entry from the recursion below. When a name is repeated, the last value wins.
            if (tag == "property" && !element.child("object"))
                object.properties[normalisedName(element.attribute("name").value())] = element.text().get();
            else if (tag == "signal")
                object.signals.push_back({ normalisedName(element.attribute("name").value()),
                    element.attribute("handler").value() });
        }
        // Added before its children are visited, so a parent precedes its descendants in the list.
        out.push_back(std::move(object));
        collect(child, out);
    }
}

void removeSignals(pugi::xml_node node)
{
    for (pugi::xml_node child = node.first_child(); child;) {
        // Fetched first, because removing the child would leave no way to reach its sibling.
        pugi::xml_node next = child.next_sibling();
        if (std::string_view(child.name()) == "signal")
            node.remove_child(child);
        else
            removeSignals(child);
        child = next;
    }
}

} // namespace

std::optional<std::string> ObjectDescription::property(const std::string& name) const
{
    auto it = properties.find(name);
    if (it == properties.end())
        return std::nullopt;
    return it->second;
}

bool ObjectDescription::boolProperty(const std::string& name, bool fallback) const
{
    auto value = property(name);
    if (!value)
        return fallback;
    std::string v = *value;
    // " yes\n" becomes "yes". For a value of blanks only, the first erase empties the string and
    // npos + 1 wraps to 0 in the second, so the fallback is returned.
    v.erase(0, v.find_first_not_of(" \t\n"));
    v.erase(v.find_last_not_of(" \t\n") + 1);
    for (const char* yes : { "true", "yes", "t", "y", "1" })
        if (g_ascii_strcasecmp(v.c_str(), yes) == 0)
            return true;
    for (const char* no : { "false", "no", "f", "n", "0" })
        if (g_ascii_strcasecmp(v.c_str(), no) == 0)
            return false;
    return fallback;
}

std::string ObjectDescription::shownLabel() const
{
    std::string label = property("label").value_or("");
    return boolProperty("use-underline", false) ? stripMnemonic(label) : label;
}

std::string stripMnemonic(const std::string& label)
{
    std::string shown;
    for (std::size_t i = 0; i < label.size(); ++i) {
        // "_Save__as" gives "Save_as"; an underscore at the very end has nothing to mark and is
        // kept.
        if (label[i] == '_' && i + 1 < label.size())
            ++i; // "__" shows one underscore, "_x" shows x
        shown += label[i];
    }
    return shown;
}

InterfaceFile InterfaceFile::load(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": the interface file could not be opened";
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), path, error);
}

InterfaceFile InterfaceFile::parse(const std::string& xml, const std::string& name, std::string& error)
{
    InterfaceFile file;
    file.m_name = name;
    pugi::xml_document document;
    pugi::xml_parse_result parsed = document.load_buffer(xml.data(), xml.size());
    if (!parsed) {
        error = name + ": " + parsed.description() + " at byte " + std::to_string(parsed.offset);
        return {};
    }
    pugi::xml_node root = document.child("interface");
    if (!root) {
        error = name + ": not an interface file (no <interface> element)";
        return {};
    }
    // Must come before removeSignals(), or the descriptions would have no signals.
    collect(root, file.m_objects);
    removeSignals(root);
    std::ostringstream out;
    document.save(out, "", pugi::format_raw);
    file.m_builderXml = out.str();
    error.clear();
    return file;
}

const ObjectDescription* InterfaceFile::find(const std::string& id) const
{
    // Objects without an id are listed with an empty one, so an empty search would otherwise match
    // the first of them.
    if (id.empty())
        return nullptr;
    for (const auto& object : m_objects)
        if (object.id == id)
            return &object;
    return nullptr;
}

const ObjectDescription* InterfaceFile::mainWindow() const
{
    for (const auto& object : m_objects)
        if (object.className == "GtkWindow" || object.className == "GtkApplicationWindow")
            return &object;
    return nullptr;
}

} // namespace ui
