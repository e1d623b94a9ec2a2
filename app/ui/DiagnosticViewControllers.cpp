/*
 * Sets up the four table controllers: each wires its generated form to a model it creates as a
 * child and sets looks the model cannot give, such as widths, stretching, spans, row heights and
 * spinners. Every update and reset copies its arguments into a block handed to postToMain, so the
 * model change and any view change that depends on it run together inside that block. The log
 * controller does the most view work: after each addRow it calls showRow with the returned index,
 * which fixes that row's span, height and Result-cell spinner by its kind.
 */
#include "DiagnosticViewControllers.h"

#include <QHeaderView>
#include <QTableView>

#include "ProgressViews.h"
#include "UiSupport.h"
#include "ui_DiagnosticListViewContoller.h"
#include "ui_DiagnosticLogViewController.h"
#include "ui_DiagnosticResultViewController.h"
#include "ui_ErrorCodeExplanationViewContoller.h"

// ---- step list

DiagnosticListViewContoller::DiagnosticListViewContoller(QWidget* parent)
    : QWidget(parent), ui_(new Ui::DiagnosticListViewContoller), model_(new StepListModel(this))
{
    ui_->setupUi(this);
    ui_->tableView->setModel(model_);
    ui_->tableView->setShowGrid(false);
    ui_->tableView->setSelectionMode(QAbstractItemView::NoSelection);
    ui_->tableView->horizontalHeader()->setStretchLastSection(true);
    ui_->tableView->verticalHeader()->setDefaultSectionSize(30);
}

DiagnosticListViewContoller::~DiagnosticListViewContoller() = default;

QTableView* DiagnosticListViewContoller::tableView() const { return ui_->tableView; }

void DiagnosticListViewContoller::resetTable()
{
    // Posted like the updates rather than run at once, so a reset queued after earlier status
    // changes goes through the same queue as they do.
    postToMain(this, [this] { model_->reset(); });
}

void DiagnosticListViewContoller::updateDiagnosticList(std::int64_t index, DiagnosticStatus status)
{
    // Stored inside the posted block, so the main thread alone touches the states.
    postToMain(this, [this, index, status] { model_->setStatus(static_cast<int>(index), status); });
}

// ---- log table

DiagnosticLogViewController::DiagnosticLogViewController(QWidget* parent)
    : QWidget(parent), ui_(new Ui::DiagnosticLogViewController), model_(new LogTableModel(this))
{
    ui_->setupUi(this);
    ui_->tableView->setModel(model_);
    QHeaderView* header = ui_->tableView->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(true);
    // One width per column from Division (0) to Result (5); the loop stops before Note (6), which
    // the stretched last section sizes, so the array must keep exactly Note entries.
    const int widths[] = {90, 80, 200, 60, 70, 90};
    for (int c = 0; c < LogTableModel::Note; ++c)
        ui_->tableView->setColumnWidth(c, widths[c]);
}

DiagnosticLogViewController::~DiagnosticLogViewController() = default;

QTableView* DiagnosticLogViewController::tableView() const { return ui_->tableView; }

void DiagnosticLogViewController::updateDiagnosticLog(const DiagnosisLogContent& diagnosisLog)
{
    // The row is captured by value because the caller's reference may be gone by the time the
    // block runs.
    postToMain(this, [this, row = diagnosisLog] {
        // addRow's index is either a new last row or a Running row replaced in place; the replaced
        // case still carries the old row's span and spinner, which showRow must correct.
        showRow(model_->addRow(row));
        ui_->tableView->scrollToBottom();
    });
}

// Gives a (new or replaced) row its span, height and spinner.
void DiagnosticLogViewController::showRow(int row)
{
    QTableView* table = ui_->tableView;
    // The kind is read back from the model, not from the argument, so a replacement is judged by
    // what is actually stored.
    const LogRowKind kind = LogTableModel::kindOf(model_->row(row));
    const QModelIndex resultCell = model_->index(row, LogTableModel::Result);
    if (kind == LogRowKind::Group) {
        table->setSpan(row, 0, 1, LogTableModel::ColumnCount);
        table->setRowHeight(row, kGroupRowHeight);
    } else if (table->columnSpan(row, 0) > 1) {
        table->setSpan(row, 0, 1, 1);
        table->setRowHeight(row, table->verticalHeader()->defaultSectionSize());
    }
    // A Running row gets a fresh spinner in its Result cell; when a Success or Flagged row later
    // replaces it at the same index, the else branch removes it.
    if (kind == LogRowKind::Running)
        table->setIndexWidget(resultCell, new ProgressIndicatorView);
    else if (table->indexWidget(resultCell))
        table->setIndexWidget(resultCell, nullptr);  // deletes the spinner
}

void DiagnosticLogViewController::resetTable()
{
    postToMain(this, [this] {
        // Spans are cleared before the rows go, so new rows at the old group rows' indexes do not
        // inherit their spans.
        ui_->tableView->clearSpans();
        model_->reset();
    });
}

// ---- result table

DiagnosticResultViewController::DiagnosticResultViewController(QWidget* parent)
    : QWidget(parent), ui_(new Ui::DiagnosticResultViewController), model_(new ResultTableModel(this))
{
    ui_->setupUi(this);
    ui_->tableView->setModel(model_);
    ui_->tableView->horizontalHeader()->setStretchLastSection(true);
    // Result and Division get fixed widths; Content, the last column, takes the rest.
    ui_->tableView->setColumnWidth(ResultTableModel::Result, 110);
    ui_->tableView->setColumnWidth(ResultTableModel::Division, 110);
}

DiagnosticResultViewController::~DiagnosticResultViewController() = default;

QTableView* DiagnosticResultViewController::tableView() const { return ui_->tableView; }

void DiagnosticResultViewController::updateDiagnosticResultTable(const std::vector<DiagnosisResultContent>& diagnosisResult)
{
    // The vector is copied into the block so the caller may free or reuse its rows at once.
    postToMain(this, [this, rows = diagnosisResult] {
        model_->appendRows(rows);
        ui_->tableView->scrollToBottom();
    });
}

void DiagnosticResultViewController::resetTable()
{
    postToMain(this, [this] { model_->reset(); });
}

// ---- error codes

ErrorCodeExplanationViewContoller::ErrorCodeExplanationViewContoller(QWidget* parent)
    : QWidget(parent), ui_(new Ui::ErrorCodeExplanationViewContoller), model_(new ErrorCodeModel(this))
{
    ui_->setupUi(this);
    ui_->tableView->setModel(model_);
    ui_->tableView->setColumnWidth(ErrorCodeModel::ErrorCode, 90);
    ui_->tableView->horizontalHeader()->setStretchLastSection(true);
    // Wrapping lets long explanations in the stretched cause column show in full rather than being
    // cut off.
    ui_->tableView->setWordWrap(true);
}

ErrorCodeExplanationViewContoller::~ErrorCodeExplanationViewContoller() = default;

QTableView* ErrorCodeExplanationViewContoller::tableView() const { return ui_->tableView; }
