/*
 * Parses the live-view upload answer from XML, requiring both RESULT and STOP under DATA. Both are
 * read with leadingInteger, so a non-numeric STOP reads as 0, meaning not stopped.
 */
#include "web/LiveViewUploadResponse.h"

#include "XMLManager.h"
#include "web/LoginResponse.h"

std::optional<LiveViewUploadResponseParam> LiveViewUploadResponse::parseData(const std::optional<std::string>& text) const
{
    if (!text)
        return std::nullopt;
    XMLManager xml = XMLManager::initWithXMLString(*text);
    xml.loadXmlWithParent(std::nullopt);
    const auto result = xml.getDataForKey("RESULT", std::string("DATA"));
    if (!result || result->empty())
        return std::nullopt;
    const auto stop = xml.getDataForKey("STOP", std::string("DATA"));
    if (!stop || stop->empty())
        return std::nullopt;
    return LiveViewUploadResponseParam{leadingInteger(*result), leadingInteger(*stop) != 0};
}
