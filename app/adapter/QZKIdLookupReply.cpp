/*
 * Turns the raw bytes of a lookup answer into one posted event. GetHttpReqCallback wraps the
 * bytes, ReadLookupReply pulls the values out with a streaming XML reader, and PortOf converts the
 * port texts. The result is passed by value and no state is kept between calls. An empty reply is
 * posted too, so a given receiver hears of a lookup that brought nothing.
 */
#include "adapter/QZKIdLookupReply.h"

#include "adapter/QZKEvents.h"
#include "adapter/QZKHandOff.h"

#include <QByteArray>
#include <QXmlStreamReader>

namespace {

constexpr int kHandled = 1;
constexpr int kLookupElements = 3;
constexpr int kPortBase = 10;

struct QZKIdLookupResult {
    QByteArray address;
    unsigned short mediaPort = 0;
    unsigned short httpPort = 0;
};

unsigned short PortOf(const QString& text)
{
    bool ok = false;
    const unsigned short port = text.toUShort(&ok, kPortBase);
    return ok ? port : 0;
}

QZKIdLookupResult ReadLookupReply(const QByteArray& reply)
{
    QZKIdLookupResult result;
    // Text in front of the root element, such as HTTP headers, would make the XML reader fail at
    // once, so it is cut off.
    const int start = reply.indexOf("<response");
    QXmlStreamReader xml(start < 0 ? reply : reply.mid(start));
    int found = 0;
    while (found < kLookupElements && !xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QString name = xml.name().toString();
        const bool address = name == QLatin1String("RemoteIP");
        const bool media = name == QLatin1String("MediaPort");
        const bool http = name == QLatin1String("HttpPort");
        if (!address && !media && !http)
            continue;
        // This moves the reader on to the end tag. A child element inside counts as an error as
        // well and ends the reading.
        const QString text = xml.readElementText();
        // An element cut off by malformed XML gives no value; the reading ends there.
        if (xml.hasError())
            break;
        if (address)
            result.address = text.toUtf8();
        else if (media)
            result.mediaPort = PortOf(text);
        else
            result.httpPort = PortOf(text);
        ++found;
    }
    return result;
}

} // namespace

int GetHttpReqCallback(const void* text, int length, void* receiver)
{
    if (!receiver)
        return kHandled;
    QZKIdLookupResult result;
    // QByteArray takes a negative length as a request to measure the text up to its NUL, so only
    // positive lengths get there.
    if (text && length > 0)
        result = ReadLookupReply(QByteArray(static_cast<const char*>(text), length));
    PostFromLibraryThread(static_cast<QObject*>(receiver),
                          new QIDLoginEvent(kZKEventIdLogin, result.address.constData(), result.mediaPort,
                                            result.httpPort));
    return kHandled;
}
