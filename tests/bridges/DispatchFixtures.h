#pragma once
// Framework objects and controls shared by the dispatch tests.

#include "collections/TDictionary.h"
#include "platform/ui/Controls.h"
#include "runtime/TObject.h"

#include <string>
#include <vector>

// A control that fires only when the test says so.
class TestControl : public ui::Control {
public:
    void setHidden(bool hidden) override { m_hidden = hidden; }
    bool isHidden() const override { return m_hidden; }
    void setEnabled(bool enabled) override { m_enabled = enabled; }
    bool isEnabled() const override { return m_enabled; }

private:
    bool m_hidden = false;
    bool m_enabled = true;
};

// Records what its registered methods were called with.
class TRecorder : public TObject {
    KILN_CLASS(TRecorder, TObject)
public:
    static TRecorder* New() { return Class()->Create(); }

    // A named method and a notification handler: one pointer argument.
    static void Pressed(TObject* self, void* argument)
    {
        static_cast<TRecorder*>(self)->senders.push_back(static_cast<ObjcObject*>(argument));
    }
    static void Noted(TObject* self, void* argument)
    {
        auto* recorder = static_cast<TRecorder*>(self);
        auto* information = static_cast<TDictionary*>(argument);
        recorder->dictionaries.push_back(information);
        recorder->texts.push_back(information->GetStringValue(Str255("text")).str());
        recorder->counts.push_back(information->Count());
        if (recorder->keep)
            information->Retain();
    }

    std::vector<ObjcObject*> senders;
    std::vector<TDictionary*> dictionaries;
    std::vector<std::string> texts;
    std::vector<std::int32_t> counts;
    bool keep = false;
};
