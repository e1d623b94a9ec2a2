// The row lists of the window's tables, as models: the step list, the log
// table, the result table and the error-code table. The models own their
// rows and give text, alignment, colours and the row's kind through roles;
// the views only paint. All of them live on the main thread.
#pragma once

#include <QAbstractTableModel>
#include <QStringList>

#include <array>
#include <vector>

#include "DiagnosticSectorList.h"
#include "model/DiagnosisLogContent.h"
#include "model/DiagnosisResultContent.h"

enum class LogRowKind { Group, Running, Success, Flagged };

namespace TableRoles {
// int(LogRowKind) for log rows; for result rows 1 when flagged, else 0.
constexpr int RowKind = Qt::UserRole + 1;
}  // namespace TableRoles

class StepListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit StepListModel(QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    DiagnosticStatus status(int index) const { return status_.at(static_cast<std::size_t>(index)); }
    void setStatus(int index, DiagnosticStatus status);
    void reset();
    // The title key of a step in a state: prefix + "0" + index.
    static std::string titleKey(int index, DiagnosticStatus status);

private:
    std::array<DiagnosticStatus, DiagnosticSectors::count> status_;
};

class LogTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Division, DiagnosisTime, DiagnosisTarget, Port, Time, Result, Note, ColumnCount };
    static const char* identifier(int column);

    explicit LogTableModel(QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    static LogRowKind kindOf(const DiagnosisLogContent& row);
    const DiagnosisLogContent& row(int index) const { return rows_.at(static_cast<std::size_t>(index)); }
    // Adds a row; a "Running" last row is replaced in place. Returns the
    // row's index.
    int addRow(const DiagnosisLogContent& row);
    void reset();

private:
    std::vector<DiagnosisLogContent> rows_;
    QStringList headers_;
};

class ResultTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Result, Division, Content, ColumnCount };
    static const char* identifier(int column);

    explicit ResultTableModel(QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    static bool isFlagged(const DiagnosisResultContent& row);
    void appendRows(const std::vector<DiagnosisResultContent>& rows);
    void reset();

private:
    std::vector<DiagnosisResultContent> rows_;
    QStringList headers_;
};

class ErrorCodeModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ErrorCode, ErrorCause, ColumnCount };
    // The 48 result codes the table explains, ascending.
    static const std::vector<std::string>& codes();

    // Looks every explanation up once, in the current language.
    explicit ErrorCodeModel(QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<std::pair<QString, QString>> rows_;
    QStringList headers_;
};
