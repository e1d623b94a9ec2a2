/*
 * Four read-only Qt table models for diagnosis results: a step list with one row per sector and
 * its status, a log table that grows as checks run, a result table, and a fixed table of error
 * codes. Each one answers DisplayRole from its own rows and paints flagged rows red on the warning
 * background. The step, log and result models also expose a row kind under TableRoles::RowKind.
 * Rows change only through setStatus, addRow, appendRows or reset, and each of these emits the
 * matching model signals.
 */
#include "DiagnosticTableModels.h"

#include <QBrush>

#include <algorithm>

#include "UiSupport.h"

namespace {

// An absent field shows as empty text.
QString text(const std::optional<std::string>& field) { return field ? qs(*field) : QString(); }

QStringList headerTexts(std::initializer_list<const char*> keys)
{
    QStringList out;
    for (const char* key : keys)
        out << localizedText(key);
    return out;
}

// Only horizontal display-role headers within the list are answered; vertical headers, other roles
// and sections outside the list get an invalid QVariant.
QVariant header(const QStringList& headers, int section, Qt::Orientation orientation, int role)
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= headers.size())
        return {};
    return headers.at(section);
}

// Selectable but not editable; the step list leaves out even selection.
constexpr Qt::ItemFlags kReadOnly = Qt::ItemIsEnabled | Qt::ItemIsSelectable;

}  // namespace

// ---- step list

StepListModel::StepListModel(QObject* parent) : QAbstractTableModel(parent) { status_.fill(DiagnosticStatus::Initial); }

// A valid parent gets zero rows, which keeps the model flat.
int StepListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(DiagnosticSectors::count);
}

int StepListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 1; }

// The trailing "0" is part of the prefix: index 2 while Running gives
// "STEP_TITLE_RUNNING_STEP_02", and index 10 would give "..._STEP_010". Error and Initial both use
// the plain prefix.
std::string StepListModel::titleKey(int index, DiagnosticStatus status)
{
    const char* prefix = "STEP_TITLE_STEP_0";
    if (status == DiagnosticStatus::Running)
        prefix = "STEP_TITLE_RUNNING_STEP_0";
    else if (status == DiagnosticStatus::Completed)
        prefix = "STEP_TITLE_COMPLETED_STEP_0";
    return prefix + std::to_string(index);
}

QVariant StepListModel::data(const QModelIndex& index, int role) const
{
    // isValid already rules out negative rows; rows past the count are refused here.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const DiagnosticStatus state = status(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return localizedText(titleKey(index.row(), state));
    case Qt::DecorationRole:
        switch (state) {
        case DiagnosticStatus::Running: return statusIcon(StatusIcon::PartiallyAvailable);
        case DiagnosticStatus::Completed: return statusIcon(StatusIcon::Available);
        case DiagnosticStatus::Error: return statusIcon(StatusIcon::Unavailable);
        case DiagnosticStatus::Initial: return statusIcon(StatusIcon::None);
        }
        // Reached only for a status value outside the four named ones.
        return {};
    case Qt::ForegroundRole:
        // Only an error step is red; the other states keep the view's colour.
        return state == DiagnosticStatus::Error ? QVariant(QBrush(UiColors::systemRed())) : QVariant();
    case TableRoles::RowKind:
        return static_cast<int>(state);
    default:
        return {};
    }
}

QVariant StepListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // The single header is localized on each call rather than stored.
    return header({localizedText("LOG_HDR_TITLE_TARGET")}, section, orientation, role);
}

Qt::ItemFlags StepListModel::flags(const QModelIndex&) const { return Qt::ItemIsEnabled; }

void StepListModel::setStatus(int index, DiagnosticStatus status)
{
    // Out-of-range indices are ignored and emit nothing.
    if (index < 0 || index >= rowCount())
        return;
    status_[static_cast<std::size_t>(index)] = status;
    emit dataChanged(this->index(index, 0), this->index(index, 0));
}

void StepListModel::reset()
{
    beginResetModel();
    status_.fill(DiagnosticStatus::Initial);
    endResetModel();
}

// ---- log table

const char* LogTableModel::identifier(int column)
{
    // Identifiers follow the column order of the enum and must stay in step with it; a column
    // outside the range gives "".
    static const char* const ids[] = {"Division", "DiagnosisTime", "DiagnosisTarget", "Port", "Time", "Result", "Note"};
    return column >= 0 && column < ColumnCount ? ids[column] : "";
}

LogTableModel::LogTableModel(QObject* parent)
    : QAbstractTableModel(parent),
      headers_(headerTexts({"LOG_HDR_TITLE_CATEGORY", "LOG_HDR_TITLE_TIME", "LOG_HDR_TITLE_TARGET", "LOG_HDR_TITLE_PORT",
                            "LOG_HDR_TITLE_TERM", "LOG_HDR_TITLE_RESULT", "LOG_HDR_TITLE_SPEED"}))
{
}

int LogTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : static_cast<int>(rows_.size()); }
int LogTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

// The group check comes first, so a group row whose result is "OK" is still Group. Any result
// other than "Running" or "OK", including an empty one, counts as Flagged.
LogRowKind LogTableModel::kindOf(const DiagnosisLogContent& row)
{
    if (row.checkedModule == "group")
        return LogRowKind::Group;
    if (row.result == "Running")
        return LogRowKind::Running;
    if (row.result == "OK")
        return LogRowKind::Success;
    return LogRowKind::Flagged;
}

QVariant LogTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const DiagnosisLogContent& r = row(index.row());
    const LogRowKind kind = kindOf(r);
    switch (role) {
    case Qt::DisplayRole:
        // Group rows show their content in the first column only; all other columns stay blank.
        if (kind == LogRowKind::Group)
            return index.column() == 0 ? text(r.content) : QVariant();
        switch (index.column()) {
        case Division: return text(r.checkedModule);
        case DiagnosisTime: return text(r.diagnosisTime);
        case DiagnosisTarget: return text(r.content);
        case Port: return text(r.port);
        case Time: return text(r.diagnosisDuration);
        case Result: return kind == LogRowKind::Running ? QString() : text(r.result);  // the spinner shows instead
        case Note: return text(r.additionalInfo);
        default: return {};
        }
    case Qt::TextAlignmentRole:
        // Target and port are left-aligned, while group rows stay centred even in those columns.
        if (kind != LogRowKind::Group && (index.column() == DiagnosisTarget || index.column() == Port))
            return static_cast<int>(Qt::AlignLeft | Qt::AlignVCenter);
        return static_cast<int>(Qt::AlignCenter);
    case Qt::BackgroundRole:
        return kind == LogRowKind::Flagged ? QVariant(QBrush(UiColors::warningBackground())) : QVariant();
    case Qt::ForegroundRole:
        return kind == LogRowKind::Flagged ? QVariant(QBrush(UiColors::systemRed())) : QVariant();
    case TableRoles::RowKind:
        return static_cast<int>(kind);
    default:
        return {};
    }
}

QVariant LogTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return header(headers_, section, orientation, role);
}

Qt::ItemFlags LogTableModel::flags(const QModelIndex&) const { return kReadOnly; }

int LogTableModel::addRow(const DiagnosisLogContent& newRow)
{
    // A trailing "Running" row acts as a placeholder that the next row overwrites in place. For
    // example, [A OK, B Running] plus C gives [A OK, C], and the call returns 1. The check reads
    // result directly, so a group row with result "Running" is also replaced.
    if (!rows_.empty() && rows_.back().result == "Running") {
        const int last = static_cast<int>(rows_.size()) - 1;
        rows_.back() = newRow;
        // The whole row is reported, since every column may change.
        emit dataChanged(index(last, 0), index(last, ColumnCount - 1));
        return last;
    }
    const int at = static_cast<int>(rows_.size());
    beginInsertRows({}, at, at);
    rows_.push_back(newRow);
    endInsertRows();
    return at;
}

void LogTableModel::reset()
{
    beginResetModel();
    rows_.clear();
    endResetModel();
}

// ---- result table

const char* ResultTableModel::identifier(int column)
{
    // Identifiers follow the column enum; a column outside the range gives "".
    static const char* const ids[] = {"Result", "Division", "Content"};
    return column >= 0 && column < ColumnCount ? ids[column] : "";
}

ResultTableModel::ResultTableModel(QObject* parent)
    : QAbstractTableModel(parent),
      headers_(headerTexts({"LOG_HDR_TITLE_RESULT", "LOG_HDR_TITLE_CATEGORY", "LOG_HDR_TITLE_CONTENTS"}))
{
}

int ResultTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : static_cast<int>(rows_.size()); }
int ResultTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

// Only "Error" is flagged here, whereas the log table flags anything that is neither OK nor
// Running.
bool ResultTableModel::isFlagged(const DiagnosisResultContent& row) { return row.result == "Error"; }

QVariant ResultTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const DiagnosisResultContent& r = rows_[static_cast<std::size_t>(index.row())];
    const bool flagged = isFlagged(r);
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case Result: return text(r.result);
        case Division: return text(r.checkedModule);
        case Content: return text(r.content);
        default: return {};
        }
    case Qt::TextAlignmentRole:
        // Content is left-aligned and the other columns are centred.
        return static_cast<int>(index.column() == Content ? (Qt::AlignLeft | Qt::AlignVCenter) : Qt::AlignCenter);
    case Qt::BackgroundRole:
        return flagged ? QVariant(QBrush(UiColors::warningBackground())) : QVariant();
    case Qt::ForegroundRole:
        return flagged ? QVariant(QBrush(UiColors::systemRed())) : QVariant();
    case TableRoles::RowKind:
        // 1 marks a flagged row and 0 marks any other.
        return flagged ? 1 : 0;
    default:
        return {};
    }
}

QVariant ResultTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return header(headers_, section, orientation, role);
}

Qt::ItemFlags ResultTableModel::flags(const QModelIndex&) const { return kReadOnly; }

void ResultTableModel::appendRows(const std::vector<DiagnosisResultContent>& rows)
{
    // An empty batch is skipped because beginInsertRows needs last ≥ first. Appending 2 rows to 3
    // existing rows inserts rows 3 to 4.
    if (rows.empty())
        return;
    const int first = static_cast<int>(rows_.size());
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    rows_.insert(rows_.end(), rows.begin(), rows.end());
    endInsertRows();
}

void ResultTableModel::reset()
{
    beginResetModel();
    rows_.clear();
    endResetModel();
}

// ---- error codes

const std::vector<std::string>& ErrorCodeModel::codes()
{
    // Built once on first call: 48 three-digit codes. Since all are the same length, the string
    // sort matches numeric order.
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out{"101", "201", "202", "203", "204", "205", "211", "212"};
        for (int c = 301; c <= 306; ++c) out.push_back(std::to_string(c));
        for (int c = 401; c <= 403; ++c) out.push_back(std::to_string(c));
        for (int c = 501; c <= 504; ++c) out.push_back(std::to_string(c));
        for (int c = 601; c <= 605; ++c) out.push_back(std::to_string(c));
        for (int c = 701; c <= 709; ++c) out.push_back(std::to_string(c));
        for (int c = 801; c <= 806; ++c) out.push_back(std::to_string(c));
        for (int c = 901; c <= 907; ++c) out.push_back(std::to_string(c));
        std::sort(out.begin(), out.end());
        return out;
    }();
    return all;
}

ErrorCodeModel::ErrorCodeModel(QObject* parent)
    : QAbstractTableModel(parent), headers_(headerTexts({"LOG_HDR_TITLE_ERROR_CODE", "LOG_HDR_TITLE_ERROR_CAUSE"}))
{
    // Each code is paired with the text of key "ERROR_CODE_" plus the code, for example
    // "ERROR_CODE_301", localized once at construction.
    for (const std::string& code : codes())
        rows_.emplace_back(qs(code), localizedText("ERROR_CODE_" + code));
}

int ErrorCodeModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : static_cast<int>(rows_.size()); }
int ErrorCodeModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant ErrorCodeModel::data(const QModelIndex& index, int role) const
{
    // Only display text is given; this table has no colours or row kinds.
    if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole)
        return {};
    const auto& r = rows_[static_cast<std::size_t>(index.row())];
    // Any column other than ErrorCode returns the cause text.
    return index.column() == ErrorCode ? r.first : r.second;
}

QVariant ErrorCodeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return header(headers_, section, orientation, role);
}

Qt::ItemFlags ErrorCodeModel::flags(const QModelIndex&) const { return kReadOnly; }
