/*
 * Builds the grid of series toggles and the slot for the inset card beside it, with sizes derived
 * from the widest label. The stored flags decide how the toggles look: a click flips the flag in
 * the settings, syncFromSettings restyles the toggles that differ, and the signal then lets the
 * owner refresh. Scales affect just the tool tips.
 */
#include "app/dashboard/TrendControls.hpp"

#include <QFontMetricsF>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/dashboard/TrendPainting.hpp"

namespace ordax {

namespace {

using namespace TrendControlsConstants;

// A rounded colour square.
class SeriesSwatch final : public QWidget {
  public:
    SeriesSwatch(TrendColor color, QWidget* parent) : QWidget(parent), color_(color) {
        setFixedSize(static_cast<int>(dotSize), static_cast<int>(dotSize));
        // Mouse events pass through to the button below, so a click on the square still works the
        // toggle. The text label needs the same.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(toQColor(color_));
        painter.drawRoundedRect(QRectF(rect()), 4, 4);
    }

  private:
    TrendColor color_;
};

// Two interlocked rings: the pair shares one flag.
class LinkGlyph final : public QWidget {
  public:
    explicit LinkGlyph(QWidget* parent) : QWidget(parent) {
        setFixedWidth(static_cast<int>(linkSlotWidth));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setObjectName(QStringLiteral("trend-series-link"));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(palette().color(QPalette::Mid), 1.6);
        painter.setPen(pen);
        const double cy = height() / 2.0;
        painter.drawRoundedRect(QRectF(1, cy - 3, 7, 6), 3, 3);
        painter.drawRoundedRect(QRectF(6, cy - 3, 7, 6), 3, 3);
    }
};

}  // namespace

// Serves both to measure the labels and to draw them. A different font in either place would make
// the computed toggle widths wrong.
QFont trendControlLabelFont() {
    QFont font;
    font.setPixelSize(15);
    font.setWeight(QFont::DemiBold);
    return font;
}

double widestTrendControlLabelWidth() {
    // Measured once: the labels and their font never change while the
    // process lives. A function-local static is initialised once even when
    // first reached from two threads.
    static const double widest = [] {
        // Font metrics need the Qt application object, so the first call must come after it is
        // created.
        const QFontMetricsF metrics(trendControlLabelFont());
        double largest = 0;
        for (const TrendSeriesToggleEntry& entry : kTrendSeriesToggles) {
            const QString text =
                QString::fromUtf8(entry.label.data(), static_cast<qsizetype>(entry.label.size()));
            // Each width is rounded up before comparing, so 41.2 and 57.6 become 42 and 58 and the
            // result is 58. Rounding down could clip the text.
            largest = std::max(largest, std::ceil(metrics.horizontalAdvance(text)));
        }
        return largest;
    }();
    return widest;
}

TrendSeriesToggle::TrendSeriesToggle(const TrendSeriesToggleEntry& entry, QWidget* parent)
    : QPushButton(parent), entry_(entry) {
    const QString label =
        QString::fromUtf8(entry.label.data(), static_cast<qsizetype>(entry.label.size()));
    setObjectName(QString::fromStdString(trendSeriesToggleIdentifier(entry.label)));
    setAccessibleName(label);
    setMinimumHeight(static_cast<int>(buttonHeight));
    setCursor(Qt::PointingHandCursor);

    auto* row = new QHBoxLayout(this);
    // The margins stay inside the toggle's own padding allowance.
    row->setContentsMargins(6, 0, 4, 0);
    row->setSpacing(0);
    row->addWidget(new SeriesSwatch(entry.color, this), 0, Qt::AlignVCenter);
    row->addSpacing(static_cast<int>(contentSpacing));
    auto* text = new QLabel(label, this);
    text->setFont(trendControlLabelFont());
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(text, 0, Qt::AlignVCenter);
    // The stretch takes the spare width in both cases. With a link it pushes the glyph to the
    // right edge, and the fixed spacing keeps a gap to the label even when nothing is spare.
    if (entry.linked) {
        row->addStretch(1);
        row->addSpacing(static_cast<int>(chainLeadSpacing));
        linkGlyph_ = new LinkGlyph(this);
        row->addWidget(linkGlyph_, 0, Qt::AlignVCenter);
    } else {
        row->addStretch(1);
    }
    // Gives the toggle its starting style. syncFromSettings skips a toggle whose state already
    // matches, so one whose flag is off would otherwise never receive the bordered look.
    setFilled(false);
}

// Changes the look and the recorded state but not the stored flag. The filled style has its own
// QLabel rule because the label is a child widget that the QPushButton selector does not match.
void TrendSeriesToggle::setFilled(bool filled) {
    filled_ = filled;
    setProperty("seriesOn", filled);
    // Filled in the accent colour while on, a plain bordered button while off.
    setStyleSheet(filled ? QStringLiteral("QPushButton { background: palette(highlight); color: "
                                          "palette(highlighted-text); border: none; "
                                          "border-radius: 8px; } QLabel { color: "
                                          "palette(highlighted-text); }")
                         : QStringLiteral("QPushButton { background: palette(button); border: 1px "
                                          "solid palette(mid); border-radius: 8px; }"));
}

TrendControls::TrendControls(TrendChartSettings& settings, QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      widths_(trendControlsWidths(widestTrendControlLabelWidth())) {
    outer_ = new QHBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    outer_->setSpacing(static_cast<int>(cardSpacing));

    auto* column = new QWidget(this);
    // The column is rounded up and the toggles are rounded down, so rounding cannot make a row
    // wider than its column. Three toggles of 110.4 become 110 each, giving up 1.2 in all.
    column->setFixedWidth(static_cast<int>(std::ceil(widths_.columnWidth)));
    auto* grid = new QGridLayout(column);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(static_cast<int>(gridSpacing));
    grid->setVerticalSpacing(static_cast<int>(rowSpacing));
    for (std::size_t i = 0; i < kTrendSeriesToggles.size(); ++i) {
        auto* toggle = new TrendSeriesToggle(kTrendSeriesToggles[i], column);
        toggle->setFixedWidth(static_cast<int>(std::floor(widths_.toggleWidth)));
        toggles_[i] = toggle;
        // Rows hold three toggles: index 2 ends the first row, and index 4 lands in row 1, column
        // 1.
        grid->addWidget(toggle, static_cast<int>(i / 3), static_cast<int>(i % 3),
                        Qt::AlignLeft | Qt::AlignVCenter);
        // The new state is the inverse of the stored flag, not of the button's look. All toggles
        // are then synced, so two that share a flag change together. The signal comes last because
        // its receiver may read the settings and must find the new value.
        connect(toggle, &QPushButton::clicked, this, [this, flag = toggle->entry().flag] {
            settings_.setFlag(flag, !settings_.flag(flag));
            syncFromSettings();
            emit seriesFlagsChanged();
        });
    }
    outer_->addWidget(column, 0, Qt::AlignTop | Qt::AlignLeft);

    // An empty widget holds the place, so the layout has its full width before a card is set and
    // setInsetCard has something to replace.
    insetCard_ = new QWidget(this);
    insetCard_->setObjectName(QStringLiteral("trend-peak-performance-slot"));
    insetCard_->setFixedSize(static_cast<int>(widths_.insetCardWidth),
                             static_cast<int>(insetCardHeight));
    outer_->addWidget(insetCard_, 0, Qt::AlignTop | Qt::AlignLeft);
    outer_->addStretch(1);

    // Leading edge fixed; a wide label pushes the block past the card width.
    setMinimumWidth(static_cast<int>(std::ceil(std::max(
        widths_.cardContentWidth, widths_.columnWidth + cardSpacing + widths_.insetCardWidth))));
    // Needs the whole toggle array filled, since it visits each entry.
    syncFromSettings();
    // Starting scales give the tool tips a text until the first computed values arrive.
    setScales(1, 1, 1, "1.0");
}

void TrendControls::setScales(double fanScaleMaxRPM, double gpuScaleMaxMHz, double cpuScaleMaxMHz,
                              const std::string& totalPowerScaleText) {
    for (TrendSeriesToggle* toggle : toggles_) {
        toggle->setToolTip(QString::fromStdString(
            trendSeriesHelpText(toggle->entry().label, fanScaleMaxRPM, gpuScaleMaxMHz,
                                cpuScaleMaxMHz, totalPowerScaleText)));
    }
}

void TrendControls::syncFromSettings() {
    for (TrendSeriesToggle* toggle : toggles_) {
        // The card syncs on every refresh: a new style sheet repolishes the
        // toggle and its children, so only a changed flag gets one.
        const bool on = settings_.flag(toggle->entry().flag);
        if (toggle->isFilled() != on) {
            toggle->setFilled(on);
        }
    }
}

void TrendControls::setInsetCard(QWidget* card) {
    // Null leaves the present card in place. Passing the same card again must also stop here,
    // since the code below would delete the card it is installing.
    if (card == nullptr || card == insetCard_) {
        return;
    }
    // The card becomes a child of this widget, which then owns it.
    card->setParent(this);
    card->setFixedSize(static_cast<int>(widths_.insetCardWidth), static_cast<int>(insetCardHeight));
    // replaceWidget returns the old layout item, which the caller must delete. That does not
    // delete the widget inside it, so the former card is deleted separately, and pointers to it
    // are no longer valid after this call.
    delete outer_->replaceWidget(insetCard_, card);
    delete insetCard_;
    insetCard_ = card;
    // Changing a widget's parent hides it, so the card must be shown again.
    insetCard_->show();
}

}  // namespace ordax
