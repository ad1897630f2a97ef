#include "platform/ui/Controls.h"
#include "platform/ui/RichText.h"
#include "platform/ui/RtfReader.h"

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
