// Reads and drives another program's window through its accessibility
// interface (AT-SPI over a D-Bus bus given by address): the tree of
// accessible objects, table cells by row and column, and actions.
#pragma once

#include <QDBusConnection>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wholerun {

struct Accessible {
    QString service;
    QString path;
    bool valid() const { return !service.isEmpty(); }
};

struct Node {
    Accessible ref;
    std::string role;  // AT-SPI role name: "push button", "table", ...
    std::string name;
};

class AccessibleClient {
public:
    // Connects to the bus at `address` ("unix:path=..."), which serves as
    // the program's session bus and accessibility bus at once: this client
    // answers there as the accessibility bus launcher (org.a11y.Bus, with
    // accessibility switched on), so calls from the program are answered
    // only while this thread runs Qt's events (see processEvents()).
    explicit AccessibleClient(const std::string& address);
    ~AccessibleClient();
    bool connected() const { return bus_.isConnected(); }

    // The application's root on the bus, once a program has put one there.
    std::optional<Accessible> application();
    // Every object below `root` (depth first), without descending into
    // tables: their cells are read with cell().
    std::vector<Node> tree(const Accessible& root);
    std::string name(const Accessible& object);
    int rows(const Accessible& table) { return tableSize(table, "NRows"); }
    int columns(const Accessible& table) { return tableSize(table, "NColumns"); }
    // The text of a table cell; empty when there is none.
    std::string cell(const Accessible& table, int row, int column);
    // The object's first action (a button's press).
    bool press(const Accessible& object);

    // Answers pending calls from the program for up to `ms` milliseconds.
    static void processEvents(int ms);

private:
    std::vector<Accessible> children(const Accessible& object);
    std::string role(const Accessible& object);
    int tableSize(const Accessible& table, const char* property);
    QDBusConnection bus_;
    QString connectionName_;
    std::unique_ptr<QObject> launcher_;
};

}  // namespace wholerun
