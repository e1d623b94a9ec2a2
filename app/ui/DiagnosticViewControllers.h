// The controllers of the window's four tables. Each owns its table view and
// model. The update operations may be called from any thread: they copy the
// rows into a block posted to the main thread, where the model changes, so
// rows appear in the order sent and models are touched only on main.
#pragma once

#include <QWidget>

#include <memory>
#include <vector>

#include "DiagnosticTableModels.h"

namespace Ui {
class DiagnosticListViewContoller;
class DiagnosticLogViewController;
class DiagnosticResultViewController;
class ErrorCodeExplanationViewContoller;
}  // namespace Ui
class QTableView;

class DiagnosticListViewContoller : public QWidget {
    Q_OBJECT
public:
    explicit DiagnosticListViewContoller(QWidget* parent = nullptr);
    ~DiagnosticListViewContoller() override;
    QTableView* tableView() const;
    StepListModel* model() const { return model_; }

    // Main thread: every step back to Initial.
    void resetTable();
    void updateDiagnosticList(std::int64_t index, DiagnosticStatus status);

private:
    std::unique_ptr<Ui::DiagnosticListViewContoller> ui_;
    StepListModel* model_;
};

class DiagnosticLogViewController : public QWidget {
    Q_OBJECT
public:
    static constexpr int kGroupRowHeight = 22;

    explicit DiagnosticLogViewController(QWidget* parent = nullptr);
    ~DiagnosticLogViewController() override;
    QTableView* tableView() const;
    LogTableModel* model() const { return model_; }

    void updateDiagnosticLog(const DiagnosisLogContent& diagnosisLog);
    void resetTable();

private:
    void showRow(int row);
    std::unique_ptr<Ui::DiagnosticLogViewController> ui_;
    LogTableModel* model_;
};

class DiagnosticResultViewController : public QWidget {
    Q_OBJECT
public:
    explicit DiagnosticResultViewController(QWidget* parent = nullptr);
    ~DiagnosticResultViewController() override;
    QTableView* tableView() const;
    ResultTableModel* model() const { return model_; }

    void updateDiagnosticResultTable(const std::vector<DiagnosisResultContent>& diagnosisResult);
    void resetTable();

private:
    std::unique_ptr<Ui::DiagnosticResultViewController> ui_;
    ResultTableModel* model_;
};

class ErrorCodeExplanationViewContoller : public QWidget {
    Q_OBJECT
public:
    explicit ErrorCodeExplanationViewContoller(QWidget* parent = nullptr);
    ~ErrorCodeExplanationViewContoller() override;
    QTableView* tableView() const;
    ErrorCodeModel* model() const { return model_; }

private:
    std::unique_ptr<Ui::ErrorCodeExplanationViewContoller> ui_;
    ErrorCodeModel* model_;
};
