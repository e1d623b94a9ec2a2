// The step list, log, result and error-code tables against the rows they
// show: row kinds, replacement of running rows, spans, spinners, colours.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QIcon>
#include <QTableView>

#include <malloc.h>

#include "DiagnosticViewControllers.h"
#include "ProgressViews.h"
#include "UiSupport.h"
#include "WindowTestSupport.h"
#include "localizable.h"

namespace {

using windowtest::waitFor;

// Builds a log row with a fixed time, port and duration. Only the module, the result and the
// content vary, and the content defaults to "x".
DiagnosisLogContent logRow(const std::string& module, const std::string& result, const std::string& content = "x")
{
    DiagnosisLogContent r;
    r.checkedModule = module;
    r.diagnosisTime = "10:00:00";
    r.content = content;
    r.port = "443";
    r.diagnosisDuration = "12ms";
    r.result = result;
    r.additionalInfo = "";
    return r;
}

// The rows a user sees: result text (or "<spinner>"), and whether flagged.
struct Shown {
    std::string result;
    bool flagged;
    // Defaulted equality lets EXPECT_EQ compare whole vectors of rows.
    bool operator==(const Shown&) const = default;
};

// Reads back what the view shows for each row. A ProgressIndicatorView index widget on the Result
// cell counts as "<spinner>". Group rows report their first-column text prefixed with "group:",
// and any other row reports its Result text.
std::vector<Shown> shownRows(DiagnosticLogViewController& table)
{
    std::vector<Shown> out;
    LogTableModel* model = table.model();
    for (int r = 0; r < model->rowCount(); ++r) {
        const QModelIndex result = model->index(r, LogTableModel::Result);
        const bool spinner = qobject_cast<ProgressIndicatorView*>(table.tableView()->indexWidget(result)) != nullptr;
        // A row counts as flagged if column 0 has any background at all, whatever its colour.
        const bool flagged = model->index(r, 0).data(Qt::BackgroundRole).isValid();
        const std::string text = LogTableModel::kindOf(model->row(r)) == LogRowKind::Group
                                     ? "group:" + model->index(r, 0).data().toString().toStdString()
                                     : result.data().toString().toStdString();
        out.push_back({spinner ? "<spinner>" : text, flagged});
    }
    return out;
}

TEST(LogTable, RowSequencesShowAsExpected)
{
    struct Case {
        const char* name;
        std::vector<DiagnosisLogContent> sent;
        std::vector<Shown> shown;
    };
    // A row whose result is Running is replaced by the next row for the table rather than followed
    // by it, whatever that row's result. Rows after a finished row are appended, and only the
    // group row escapes flagging despite its "Error" result.
    const std::vector<Case> cases = {
        {"running then OK keeps one plain row",
         {logRow("Login", "Running"), logRow("Login", "OK")},
         {{"OK", false}}},
        {"running then Error(402) keeps one flagged row",
         {logRow("Login", "Running"), logRow("Login", "Error(402)")},
         {{"Error(402)", true}}},
        {"a running row shows the spinner",
         {logRow("Login", "OK"), logRow("Session", "Running")},
         {{"OK", false}, {"<spinner>", false}}},
        {"stop after a finished row is appended and flagged",
         {logRow("Login", "Running"), logRow("Login", "OK"), logRow("Session", "Stop")},
         {{"OK", false}, {"Stop", true}}},
        {"an empty result is flagged",
         {logRow("Login", "")},
         {{"", true}}},
        {"group rows are never flagged",
         {logRow("group", "Error", "Login"), logRow("Login", "Running"), logRow("Login", "OK")},
         {{"group:Login", false}, {"OK", false}}},
        {"any row replaces a running row",
         {logRow("Login", "Running"), logRow("Login", "Running"), logRow("Login", "Error(999)")},
         {{"Error(999)", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiagnosticLogViewController table;
        for (const auto& row : c.sent)
            table.updateDiagnosticLog(row);
        // Updates are posted, so the test waits for the expected row count. The non-empty guard
        // keeps the wait from passing at once on a table that has not received its rows yet.
        ASSERT_TRUE(waitFor([&] { return shownRows(table).size() == c.shown.size() && !c.shown.empty(); }));
        // One more event-loop pass lets work posted after the rows arrive run before the
        // comparison.
        QCoreApplication::processEvents();
        EXPECT_EQ(shownRows(table), c.shown);
    }
}

TEST(LogTable, RowsChangeOnlyOnTheMainThreadAfterPosting)
{
    DiagnosticLogViewController table;
    std::thread worker([&] { table.updateDiagnosticLog(logRow("Login", "OK")); });
    worker.join();
    // The change is posted to the main thread, and its event loop has not run since the worker
    // joined.
    EXPECT_EQ(table.model()->rowCount(), 0);  // posted, not yet run
    ASSERT_TRUE(waitFor([&] { return table.model()->rowCount() == 1; }));
}

TEST(LogTable, GroupRowsSpanTheTableAtTheirOwnHeightAndColumnsAlign)
{
    DiagnosticLogViewController table;
    // A row with module "group" and content "Network" becomes a group header.
    table.updateDiagnosticLog(logRow("group", "", "Network"));
    table.updateDiagnosticLog(logRow("Network", "OK"));
    ASSERT_TRUE(waitFor([&] { return table.model()->rowCount() == 2; }));
    QTableView* view = table.tableView();
    // The header spans every column at its own fixed height and is centred, while the data row
    // below keeps a span of 1.
    EXPECT_EQ(view->columnSpan(0, 0), LogTableModel::ColumnCount);
    EXPECT_EQ(view->rowHeight(0), DiagnosticLogViewController::kGroupRowHeight);
    EXPECT_EQ(view->columnSpan(1, 0), 1);
    EXPECT_EQ(table.model()->index(0, 0).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));

    LogTableModel* m = table.model();
    for (int c = 0; c < LogTableModel::ColumnCount; ++c) {
        const int align = m->index(1, c).data(Qt::TextAlignmentRole).toInt();
        // Only the DiagnosisTarget and Port columns are left-aligned; every other column is
        // centred, and no cell is editable.
        const bool left = c == LogTableModel::DiagnosisTarget || c == LogTableModel::Port;
        EXPECT_EQ(align, left ? int(Qt::AlignLeft | Qt::AlignVCenter) : int(Qt::AlignCenter)) << LogTableModel::identifier(c);
        EXPECT_FALSE(m->flags(m->index(1, c)) & Qt::ItemIsEditable);
    }
    EXPECT_EQ(m->headerData(LogTableModel::Result, Qt::Horizontal, Qt::DisplayRole).toString().toStdString(),
              localizable("LOG_HDR_TITLE_RESULT"));

    // Resetting also clears the header's span, so a new row 0 would not inherit it.
    table.resetTable();
    ASSERT_TRUE(waitFor([&] { return m->rowCount() == 0; }));
    EXPECT_EQ(view->columnSpan(0, 0), 1);
}

TEST(LogTable, FlaggedRowsUseTheWarningLook)
{
    DiagnosticLogViewController table;
    table.updateDiagnosticLog(logRow("Login", "Error(402)"));
    ASSERT_TRUE(waitFor([&] { return table.model()->rowCount() == 1; }));
    const QModelIndex cell = table.model()->index(0, LogTableModel::DiagnosisTarget);
    // Flagged rows get a fixed warning background with exact channel values and system-red text.
    const QColor background = cell.data(Qt::BackgroundRole).value<QBrush>().color();
    EXPECT_EQ(background.red(), 253);
    EXPECT_EQ(background.green(), 217);
    EXPECT_EQ(background.blue(), 181);
    EXPECT_EQ(cell.data(Qt::ForegroundRole).value<QBrush>().color(), UiColors::systemRed());
}

TEST(ResultTable, OnlyExactErrorIsFlaggedAndRowsAppendInOrder)
{
    DiagnosticResultViewController table;
    auto row = [](const char* result, const char* content) {
        DiagnosisResultContent r;
        r.result = result;
        r.checkedModule = "Login";
        r.content = content;
        return r;
    };
    // Only the exact, case-sensitive result "Error" is flagged, so "error" is not. The empty
    // update adds nothing, and later rows append after earlier ones.
    table.updateDiagnosticResultTable({row("Error", "a"), row("error", "b")});
    table.updateDiagnosticResultTable({});
    table.updateDiagnosticResultTable({row("Solution", "c")});
    ResultTableModel* m = table.model();
    ASSERT_TRUE(waitFor([&] { return m->rowCount() == 3; }));
    const std::vector<std::pair<std::string, bool>> expected = {{"a", true}, {"b", false}, {"c", false}};
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(m->index(r, ResultTableModel::Content).data().toString().toStdString(), expected[r].first);
        for (int c = 0; c < ResultTableModel::ColumnCount; ++c)
            EXPECT_EQ(m->index(r, c).data(Qt::BackgroundRole).isValid(), expected[r].second) << r << "," << c;
    }
    EXPECT_EQ(m->index(0, ResultTableModel::Content).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignLeft | Qt::AlignVCenter));
    EXPECT_EQ(m->index(0, ResultTableModel::Result).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
    table.resetTable();
    ASSERT_TRUE(waitFor([&] { return m->rowCount() == 0; }));
}

TEST(ErrorCodeTable, FortyEightCodesSortedWithTheirExplanations)
{
    ErrorCodeExplanationViewContoller table;
    ErrorCodeModel* m = table.model();
    ASSERT_EQ(m->rowCount(), 48);
    std::vector<std::string> codes;
    for (int r = 0; r < m->rowCount(); ++r) {
        const std::string code = m->index(r, ErrorCodeModel::ErrorCode).data().toString().toStdString();
        codes.push_back(code);
        // Each explanation is the localized text for "ERROR_CODE_" plus the code. The next check
        // fails if the lookup just returns the key, which would mean no text exists.
        EXPECT_EQ(m->index(r, ErrorCodeModel::ErrorCause).data().toString().toStdString(), localizable("ERROR_CODE_" + code));
        EXPECT_NE(localizable("ERROR_CODE_" + code), "ERROR_CODE_" + code) << "no text for " << code;
        EXPECT_FALSE(m->flags(m->index(r, 1)) & Qt::ItemIsEditable);
    }
    // The codes are compared as strings.
    EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
    EXPECT_EQ(codes[0], "101");
    // Index 7 is 212 and index 8 is 301, so exactly eight codes come before the 3xx range.
    EXPECT_EQ(codes[7], "212");
    EXPECT_EQ(codes[8], "301");
    EXPECT_EQ(codes[47], "907");
    // Neither 991 nor 999 is listed, although 991 is the code raised when a save has nothing to
    // pack.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "991") + std::count(codes.begin(), codes.end(), "999"), 0);
}

TEST(StepList, NineStepsInRunOrderFollowTheirStates)
{
    DiagnosticListViewContoller list;
    StepListModel* m = list.model();
    ASSERT_EQ(m->rowCount(), 9);
    for (int r = 0; r < 9; ++r) {
        // "0" plus the index gives two digits only because there are fewer than ten steps.
        EXPECT_EQ(m->index(r, 0).data().toString().toStdString(), localizable("STEP_TITLE_STEP_0" + std::to_string(r)));
        EXPECT_FALSE(m->index(r, 0).data(Qt::ForegroundRole).isValid());
    }
    list.updateDiagnosticList(2, DiagnosticStatus::Error);
    list.updateDiagnosticList(8, DiagnosticStatus::Running);
    list.updateDiagnosticList(8, DiagnosticStatus::Completed);
    // Only the last update is awaited; after that, step 2 is checked as well.
    ASSERT_TRUE(waitFor([&] { return m->status(8) == DiagnosticStatus::Completed; }));
    EXPECT_EQ(m->status(2), DiagnosticStatus::Error);
    EXPECT_EQ(m->index(2, 0).data().toString().toStdString(), localizable("STEP_TITLE_STEP_02"));
    EXPECT_EQ(m->index(2, 0).data(Qt::ForegroundRole).value<QBrush>().color(), UiColors::systemRed());
    // A completed step switches to its own "completed" title, while a step in error keeps its
    // normal title and turns red.
    EXPECT_EQ(m->index(8, 0).data().toString().toStdString(), localizable("STEP_TITLE_COMPLETED_STEP_08"));
    for (int r : {0, 1, 3, 4, 5, 6, 7})
        EXPECT_EQ(m->status(r), DiagnosticStatus::Initial) << r;

    list.resetTable();
    // Resetting returns every step to Initial and removes the red foreground.
    ASSERT_TRUE(waitFor([&] { return m->status(2) == DiagnosticStatus::Initial; }));
    EXPECT_FALSE(m->index(2, 0).data(Qt::ForegroundRole).isValid());
}

// Uses glibc's mallinfo2: uordblks is the bytes in allocated chunks and hblkhd the bytes in
// mmapped blocks, so the sum is heap in use.
std::size_t heapInUse()
{
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(StepList, StatusIconsAreMadeOnceWhateverTheRunsAndRepaints)
{
    DiagnosticListViewContoller list;
    StepListModel* m = list.model();
    // Icons are compared by cacheKey, which is equal only when both refer to the same underlying
    // icon data.
    auto iconOf = [&](int row) { return m->index(row, 0).data(Qt::DecorationRole).value<QIcon>(); };
    const DiagnosticStatus states[] = {DiagnosticStatus::Initial, DiagnosticStatus::Running, DiagnosticStatus::Completed,
                                       DiagnosticStatus::Error};
    std::vector<qint64> keys;
    for (DiagnosticStatus state : states) {
        list.updateDiagnosticList(0, state);
        list.updateDiagnosticList(5, state);
        ASSERT_TRUE(waitFor([&] { return m->status(0) == state && m->status(5) == state; }));
        const QIcon first = iconOf(0);
        ASSERT_FALSE(first.isNull());
        // Within one state, repeated reads and two different rows must yield the same icon
        // instance.
        EXPECT_EQ(iconOf(0).cacheKey(), first.cacheKey()) << int(state);
        EXPECT_EQ(iconOf(5).cacheKey(), first.cacheKey()) << int(state);
        keys.push_back(first.cacheKey());
    }
    std::sort(keys.begin(), keys.end());
    // After sorting, unique returns end only when no two keys are equal, so each of the four
    // states has its own icon.
    EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end()) << "two states share an icon";

    // Whole runs of the list, each state change painted: what the window
    // holds must not grow with the number of runs.
    list.resize(240, 320);
    // One run resets the list, then sets each of the nine steps to Running and then to a final
    // state. After each change it processes events and grabs the widget to force a paint.
    auto wholeRun = [&] {
        list.resetTable();
        for (int step = 0; step < 9; ++step) {
            list.updateDiagnosticList(step, DiagnosticStatus::Running);
            QCoreApplication::processEvents();
            list.grab();
            // Odd steps (1, 3, 5, 7) complete, while even steps (0, 2, 4, 6, 8) end in Error.
            list.updateDiagnosticList(step, step % 2 ? DiagnosticStatus::Completed : DiagnosticStatus::Error);
            QCoreApplication::processEvents();
            list.grab();
        }
    };
    // Ten warm-up runs let one-time allocations settle before the baseline is taken.
    for (int run = 0; run < 10; ++run)
        wholeRun();
    const std::size_t before = heapInUse();
    for (int run = 0; run < 100; ++run)
        wholeRun();
    const std::size_t after = heapInUse();
    // A hundred more runs may add at most 1024·1024 bytes, 1 MiB, to the heap in use.
    EXPECT_LT(after, before + 1024 * 1024) << "heap grew from " << before << " to " << after << " bytes over 100 runs";
}

}  // namespace
