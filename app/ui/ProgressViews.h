// The window's progress views: the ring with the run's percentage, the
// determinate bar of the log-save panel, the spinner of a running log row,
// and the host controller that makes a ring or a bar and takes progress
// values from any thread.
#pragma once

#include <QFont>
#include <QPointer>
#include <QWidget>

#include <memory>

namespace Ui {
class ProgressBarView;
class ProgressIndicatorView;
class CustomImageViewController;
}  // namespace Ui
class QLabel;
class QProgressBar;

// A ring filling clockwise from twelve o'clock, the percentage in its centre.
class ProgressBarCircleView : public QWidget {
    Q_OBJECT
public:
    explicit ProgressBarCircleView(QWidget* parent = nullptr);
    float progress() const { return progress_; }
    // Stores the value and schedules a redraw on the main thread.
    void setProgress(float percent);
    const QFont& textFont() const { return font_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    float progress_ = 0;
    QFont font_;
};

class ProgressBarView : public QWidget {
    Q_OBJECT
public:
    explicit ProgressBarView(QWidget* parent = nullptr);
    ~ProgressBarView() override;
    QWidget* customView() const { return customView_; }
    QProgressBar* progressBar() const;
    QLabel* progressBarLabel() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::unique_ptr<Ui::ProgressBarView> ui_;
    QWidget* customView_;
};

// A busy indicator that spins from the moment it is made.
class ProgressIndicatorView : public QWidget {
    Q_OBJECT
public:
    explicit ProgressIndicatorView(QWidget* parent = nullptr);
    ~ProgressIndicatorView() override;
    QProgressBar* progress() const;

private:
    std::unique_ptr<Ui::ProgressIndicatorView> ui_;
};

class CustomImageViewController : public QWidget {
    Q_OBJECT
public:
    explicit CustomImageViewController(QWidget* parent = nullptr);
    ~CustomImageViewController() override;

    QWidget* customView() const;
    ProgressBarCircleView* progressBarCircleView() const { return progressBarCircleView_; }
    ProgressBarView* progressBarView() const { return progressBarView_; }

    void initProgressBarCircleView();
    void initProgressBarView();
    // These post to the main thread and return at once.
    void updateProgress(float percent);
    void resetProgressBarCircle();
    void resetProgressBar();

private:
    std::unique_ptr<Ui::CustomImageViewController> ui_;
    QPointer<ProgressBarCircleView> progressBarCircleView_;
    QPointer<ProgressBarView> progressBarView_;
};
