/*
 * Supplies the behaviour that all backends share: sending a control's action, keeping the choice
 * of a check list and loading a document into a text view. State changes here first and the
 * backend's show methods then draw it; only the methods that stand for a user's act go on to send
 * the action.
 */
#include "platform/ui/Controls.h"
#include "platform/ui/RichText.h"
#include "platform/ui/RtfReader.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace ui {

Control::Control()
    : ObjcObject(objc_registerClass("Control", ObjcObject::rootClass()))
{
}

bool Control::sendAction()
{
    return objc_msgSend(m_target, m_action, this);
}

Window::Window()
    : ObjcObject(objc_registerClass("Window", ObjcObject::rootClass()))
{
}

void CheckList::setItems(std::vector<Item> items)
{
    m_items = std::move(items);
    // m_chosen keeps the length of m_items, so one index serves both. showItems must run before
    // showChoice, which marks the rows it made.
    m_chosen.assign(m_items.size(), false);
    showItems();
    showChoice();
}

std::vector<std::string> CheckList::chosen() const
{
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < m_items.size(); ++i)
        if (m_chosen[i])
            ids.push_back(m_items[i].id);
    return ids;
}

void CheckList::setChosen(const std::vector<std::string>& ids)
{
    for (std::size_t i = 0; i < m_items.size(); ++i)
        m_chosen[i] = std::find(ids.begin(), ids.end(), m_items[i].id) != ids.end();
    showChoice();
}

void CheckList::performToggle(std::size_t index)
{
    if (!isEnabled() || index >= m_items.size())
        return;
    m_chosen[index] = !m_chosen[index];
    showChoice();
    sendAction();
}

std::string CheckList::summary(const std::string& none) const
{
    std::string text;
    for (std::size_t i = 0; i < m_items.size(); ++i)
        if (m_chosen[i])
            text += (text.empty() ? "" : ", ") + m_items[i].title;
    return text.empty() ? none : text;
}

void CheckList::userChose(std::size_t index, bool chosen)
{
    // Reporting the state already held is no change, so neither a redraw nor an action follows.
    if (index >= m_items.size() || m_chosen[index] == chosen)
        return;
    m_chosen[index] = chosen;
    showChoice();
    sendAction();
}

bool TextView::readRTFDFromFile(const std::string& path)
{
    RichText notice;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        notice.append(kMissingDocumentNotice, {});
        showRichText(notice);
        return false;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // An empty file sets the failure flag of bytes, not of in, so it passes here and is left to
    // readRtf.
    if (in.bad()) {
        notice.append(kUnreadableDocumentNotice, {});
        showRichText(notice);
        return false;
    }
    RtfResult result = readRtf(bytes.str());
    if (!result.text) {
        notice.append(std::string(kUnreadableDocumentNotice) + " (" + result.error + ")", {});
        showRichText(notice);
        return false;
    }
    showRichText(*result.text);
    return true;
}

} // namespace ui
