/*
 * Draws and drives the progress displays: a percentage ring, a determinate bar in its own inner
 * container, an indicator that spins from creation, and a host widget that creates a ring or a bar
 * inside its custom view. The host's update and reset methods post their work to the main thread.
 * The ring's setProgress stores the value and posts a repaint, so values may arrive from any
 * thread while drawing stays on the main thread. Creating a ring or bar again deletes the previous
 * one first.
 */
#include "ProgressViews.h"

#include <QApplication>
#include <QFontInfo>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>

#include "UiSupport.h"
#include "ui_CustomImageViewController.h"
#include "ui_ProgressBarView.h"
#include "ui_ProgressIndicatorView.h"

namespace {

// Helvetica at 26 points when the machine has it (not just an alias the
// font system maps to another family), else the application font.
QFont percentFont()
{
    QFont helvetica(QStringLiteral("Helvetica"));
    helvetica.setPointSize(26);
    // QFontInfo reports the family actually resolved, so a substituted font fails this comparison
    // and the application font at the same size is used instead.
    if (QFontInfo(helvetica).family().compare(QStringLiteral("Helvetica"), Qt::CaseInsensitive) == 0)
        return helvetica;
    QFont system = QApplication::font();
    system.setPointSize(26);
    return system;
}

}  // namespace

ProgressBarCircleView::ProgressBarCircleView(QWidget* parent) : QWidget(parent), font_(percentFont()) {}

void ProgressBarCircleView::setProgress(float percent)
{
    // The value is stored without clamping. paintEvent reads it for both the wedge and the text.
    progress_ = percent;
    postToMain(this, [this] { update(); });
}

void ProgressBarCircleView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    // Both radii scale with the height only. For a 100-pixel-high view the outer disc has radius
    // 40 and the inner hole about 32.8, leaving a ring about 7 pixels wide.
    const double h = height();
    const double r1 = h / 2.5;
    const double r2 = h / 3.05;
    // Converts percent to degrees: 25 gives a 90-degree sweep, and 100 gives a full circle.
    const float sweep = progress_ * 3.6f;
    const QColor textColor = palette().color(QPalette::WindowText);

    // The drawing order makes the ring: a full disc in the text colour, then the blue wedge over
    // it, then a window-coloured disc that hollows out the centre.
    painter.setPen(Qt::NoPen);
    painter.setBrush(textColor);
    painter.drawEllipse(centre, r1, r1);

    // Qt's angles run counter-clockwise from three o'clock in 1/16 degree:
    // start at twelve (90) and sweep clockwise (negative).
    QPainterPath wedge(centre);
    const QRectF outer(centre.x() - r1, centre.y() - r1, 2 * r1, 2 * r1);
    wedge.arcTo(outer, 90.0, -static_cast<double>(sweep));
    wedge.closeSubpath();
    painter.setBrush(UiColors::progressBlue());
    painter.drawPath(wedge);

    painter.setBrush(palette().color(QPalette::Window));
    painter.drawEllipse(centre, r2, r2);

    // The percentage is truncated, so 99.9 reads 99%.
    const QString text = QStringLiteral("%1%").arg(static_cast<int>(progress_));
    painter.setFont(font_);
    painter.setPen(textColor);
    const QFontMetricsF metrics(font_);
    // The text box is measured from the font and centred on the ring's centre point.
    const QSizeF size(metrics.horizontalAdvance(text), metrics.height());
    painter.drawText(QRectF(centre.x() - size.width() / 2, centre.y() - size.height() / 2, size.width(), size.height()),
                     Qt::AlignCenter, text);
}

ProgressBarView::ProgressBarView(QWidget* parent) : QWidget(parent), ui_(new Ui::ProgressBarView)
{
    // The designer form is laid onto an inner widget, which resizeEvent keeps covering the whole
    // view.
    customView_ = new QWidget(this);
    ui_->setupUi(customView_);
    customView_->setGeometry(rect());
    ui_->progressBar->setValue(0);
}

ProgressBarView::~ProgressBarView() = default;

QProgressBar* ProgressBarView::progressBar() const { return ui_->progressBar; }
QLabel* ProgressBarView::progressBarLabel() const { return ui_->progressBarLabel; }

void ProgressBarView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    customView_->setGeometry(rect());
}

ProgressIndicatorView::ProgressIndicatorView(QWidget* parent) : QWidget(parent), ui_(new Ui::ProgressIndicatorView)
{
    ui_->setupUi(this);
    // A range of 0..0 makes the bar an indeterminate, animated indicator.
    ui_->progress->setRange(0, 0);
    ui_->progress->setVisible(true);
}

ProgressIndicatorView::~ProgressIndicatorView() = default;

QProgressBar* ProgressIndicatorView::progress() const { return ui_->progress; }

CustomImageViewController::CustomImageViewController(QWidget* parent)
    : QWidget(parent), ui_(new Ui::CustomImageViewController)
{
    ui_->setupUi(this);
}

CustomImageViewController::~CustomImageViewController() = default;

QWidget* CustomImageViewController::customView() const { return ui_->customView; }

void CustomImageViewController::initProgressBarCircleView()
{
    // Deleting any earlier ring first leaves a single ring after repeated calls. The QPointer
    // turns null if the ring is destroyed elsewhere.
    delete progressBarCircleView_;
    progressBarCircleView_ = new ProgressBarCircleView(ui_->customView);
    // The ring takes the custom view's size at this moment and is not resized afterwards.
    progressBarCircleView_->setGeometry(0, 0, ui_->customView->width(), ui_->customView->height());
    progressBarCircleView_->show();
}

void CustomImageViewController::initProgressBarView()
{
    delete progressBarView_;
    progressBarView_ = new ProgressBarView(ui_->customView);
    progressBarView_->setGeometry(0, 0, ui_->customView->width(), ui_->customView->height());
    progressBarView_->show();
}

void CustomImageViewController::updateProgress(float percent)
{
    // percent is captured by value because the posted step runs later. If no ring has been made,
    // the value is dropped.
    postToMain(this, [this, percent] {
        if (progressBarCircleView_)
            progressBarCircleView_->setProgress(percent);
    });
}

void CustomImageViewController::resetProgressBarCircle()
{
    postToMain(this, [this] {
        if (progressBarCircleView_)
            progressBarCircleView_->setProgress(0);
    });
}

void CustomImageViewController::resetProgressBar()
{
    postToMain(this, [this] {
        if (progressBarView_) {
            // Only the bar's value is reset; its label keeps its text.
            progressBarView_->progressBar()->setValue(0);
            progressBarView_->update();
        }
    });
}
