/*
 * Implements the client as one named private D-Bus connection with two roles. It queries another
 * process's AT-SPI objects by blocking calls, each limited to five seconds. It also sits at
 * /org/a11y/bus under the name org.a11y.Bus and tells that process to use this same bus with
 * accessibility on. A failed or empty reply gives an empty result, -1 or false, never an
 * exception. The launcher part answers only while the owning thread runs Qt events, so
 * processEvents must be called while the program starts.
 */
#include "AccessibleClient.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>

namespace wholerun {

namespace {

constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr int kCallTimeoutMs = 5000;

// Every client needs its own name: connectToBus with a name already in use returns that connection
// instead of opening a new one. The counter is atomic, so names stay distinct across threads; the
// first is wholerun-a11y-1.
QString nextConnectionName()
{
    static std::atomic<int> n{0};
    return QStringLiteral("wholerun-a11y-%1").arg(++n);
}

// An (so) reference as the bus sends it.
Accessible readReference(const QDBusArgument& arg)
{
    // Expects the argument to be positioned at an (so) struct: the bus name first, then the object
    // path.
    Accessible a;
    QDBusObjectPath path;
    arg.beginStructure();
    arg >> a.service >> path;
    arg.endStructure();
    a.path = path.path();
    return a;
}

// What the accessibility bus launcher answers: the bus address (this very
// bus) and the switches that turn a toolkit's accessibility on.
class BusLauncher : public QDBusVirtualObject {
public:
    explicit BusLauncher(QString address) : address_(std::move(address)) {}
    QString introspect(const QString&) const override { return {}; }
    // Anything else returns false, so Qt handles it as unclaimed. Properties.Get answers true
    // whatever property is asked for, which is how accessibility reads as switched on.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() == "org.a11y.Bus" && message.member() == "GetAddress")
            return connection.send(message.createReply(address_));
        if (message.interface() == "org.freedesktop.DBus.Properties" && message.member() == "Get")
            return connection.send(message.createReply(QVariant::fromValue(QDBusVariant(true))));
        return false;
    }

private:
    QString address_;
};

}  // namespace

AccessibleClient::AccessibleClient(const std::string& address)
    : bus_(QDBusConnection::connectToBus(QString::fromStdString(address), nextConnectionName()))
{
    // Kept because the destructor must disconnect by this name.
    connectionName_ = bus_.name();
    // launcher_ owns the object and the bus only gets a raw pointer. The destructor unregisters
    // the path before the members are destroyed, so the bus never holds a dead pointer.
    auto* launcher = new BusLauncher(QString::fromStdString(address));
    launcher_.reset(launcher);
    // On a failed connection nothing is registered; connected() reports the failure.
    if (bus_.isConnected()) {
        bus_.registerVirtualObject("/org/a11y/bus", launcher);
        bus_.registerService("org.a11y.Bus");
    }
}

// At least one pass runs even when ms is zero or negative; each pass waits at most 10 ms for
// events.
void AccessibleClient::processEvents(int ms)
{
    QElapsedTimer timer;
    timer.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    } while (timer.elapsed() < ms);
}

AccessibleClient::~AccessibleClient()
{
    bus_.unregisterObject("/org/a11y/bus");
    QDBusConnection::disconnectFromBus(connectionName_);
}

std::optional<Accessible> AccessibleClient::application()
{
    // Only unique names (leading ':') other than this client's own are tried. The first whose root
    // has children wins, so a process that has not yet built its window is skipped.
    const auto names = bus_.interface()->registeredServiceNames().value();
    for (const QString& service : names) {
        if (!service.startsWith(':') || service == bus_.baseService())
            continue;
        const Accessible root{service, kRootPath};
        if (!children(root).empty())
            return root;
    }
    return std::nullopt;
}

std::vector<Accessible> AccessibleClient::children(const Accessible& object)
{
    QDBusMessage call = QDBusMessage::createMethodCall(object.service, object.path, "org.a11y.atspi.Accessible",
                                                       "GetChildren");
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    std::vector<Accessible> out;
    // An error reply, a timeout or an empty reply all give an empty list.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return out;
    const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        Accessible child = readReference(arg);
        // References with no service and the null object path are dropped.
        if (child.valid() && child.path != "/org/a11y/atspi/null")
            out.push_back(child);
    }
    arg.endArray();
    return out;
}

std::string AccessibleClient::role(const Accessible& object)
{
    QDBusMessage call = QDBusMessage::createMethodCall(object.service, object.path, "org.a11y.atspi.Accessible",
                                                       "GetRoleName");
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().at(0).toString().toStdString();
}

std::string AccessibleClient::name(const Accessible& object)
{
    QDBusMessage call = QDBusMessage::createMethodCall(object.service, object.path, "org.freedesktop.DBus.Properties",
                                                       "Get");
    call << QStringLiteral("org.a11y.atspi.Accessible") << QStringLiteral("Name");
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().at(0).value<QDBusVariant>().variant().toString().toStdString();
}

std::vector<Node> AccessibleClient::tree(const Accessible& root)
{
    std::vector<Node> nodes;
    std::vector<Accessible> pending{root};
    // The 2000-node cap ends the walk on very large or cyclic trees.
    while (!pending.empty() && nodes.size() < 2000) {
        const Accessible object = pending.back();
        pending.pop_back();
        Node node{object, role(object), name(object)};
        nodes.push_back(node);
        // Tables are not descended into: their cells are read with cell().
        if (node.role == "table")
            continue;
        const auto below = children(object);
        // Children are pushed in reverse so they pop in their own order. For a root with A and B,
        // pending becomes [B, A] and A with its subtree comes first: depth-first preorder.
        pending.insert(pending.end(), below.rbegin(), below.rend());
    }
    return nodes;
}

int AccessibleClient::tableSize(const Accessible& table, const char* property)
{
    QDBusMessage call = QDBusMessage::createMethodCall(table.service, table.path, "org.freedesktop.DBus.Properties", "Get");
    call << QStringLiteral("org.a11y.atspi.Table") << QString::fromLatin1(property);
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    // A failed call gives -1, so a check such as rows(...) > 0 counts it as no rows.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return -1;
    return reply.arguments().at(0).value<QDBusVariant>().variant().toInt();
}

std::string AccessibleClient::cell(const Accessible& table, int row, int column)
{
    QDBusMessage call = QDBusMessage::createMethodCall(table.service, table.path, "org.a11y.atspi.Table",
                                                       "GetAccessibleAt");
    call << row << column;
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    const Accessible cell = readReference(reply.arguments().at(0).value<QDBusArgument>());
    // The cell's text takes a second call, reading its Name property.
    return cell.valid() ? name(cell) : std::string();
}

bool AccessibleClient::press(const Accessible& object)
{
    QDBusMessage call = QDBusMessage::createMethodCall(object.service, object.path, "org.a11y.atspi.Action", "DoAction");
    // Action index 0. The result is true only when the reply's first argument reads true.
    call << 0;
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() && reply.arguments().at(0).toBool();
}

}  // namespace wholerun
