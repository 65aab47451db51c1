#pragma once

#include <QFrame>
#include <QLabel>
#include <QString>
#include <QWidget>

#include "app/dashboard/DashboardStyle.hpp"

class QGridLayout;
class QVBoxLayout;

// The chrome and the small pieces every dashboard card is made of.

namespace ordax {

// A rounded card: the control background with a faint separator border, the
// content inset by the card padding.
class SectionCard : public QFrame {
    Q_OBJECT

  public:
    // `spacing` is the gap between the rows the card stacks.
    explicit SectionCard(double spacing, QWidget* parent = nullptr);

    QVBoxLayout* contentLayout() const { return content_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QVBoxLayout* content_;
};

// An invisible 1 × 1 element at the top-leading corner of `parent` that carries
// an identifier (object name) and a label (accessible name); it takes no clicks
// and no room in the parent's layout.
QWidget* addAccessibilityMarker(QWidget* parent, const QString& identifier, const QString& label);

// Sets a widget's identifier and accessible label together.
void setAccessibility(QWidget* widget, const QString& identifier, const QString& label);

// A title over a value in a tint, on the under-page background.
class StatusBadge final : public QFrame {
    Q_OBJECT

  public:
    StatusBadge(const QString& title, QWidget* parent = nullptr);

    void setValue(const QString& value, DashboardTint tint);
    // The whole value; what is shown may end in an ellipsis.
    QString value() const { return value_; }
    QString shownValue() const { return shown_->text(); }
    DashboardTint tint() const { return tint_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void fitValue();

    QString value_;
    QLabel* shown_;
    DashboardTint tint_ = DashboardTint::secondary;
};

// `text` wrapped at `width` in `font`, cut to its first `lines` lines with the
// last one ending in an ellipsis when it does not fit.
QString elidedToLines(const QString& text, const QFont& font, int width, int lines);

// A caption title over a selectable value.
class DetailRow final : public QWidget {
    Q_OBJECT

  public:
    DetailRow(const QString& title, QWidget* parent = nullptr);

    void setValue(const QString& value) { value_->setText(value); }
    QString value() const { return value_->text(); }

  private:
    QLabel* value_;
};

// A lightly filled tile holding metrics in two columns, filled row by row.
class MetricGroup final : public QFrame {
    Q_OBJECT

  public:
    explicit MetricGroup(QWidget* parent = nullptr);

    void addMetric(QWidget* metric);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QGridLayout* grid_;
    int count_ = 0;
};

// A small title over a semibold value in a tint.
class GroupedMetric final : public QWidget {
    Q_OBJECT

  public:
    GroupedMetric(const QString& title, DashboardTint tint, QWidget* parent = nullptr);

    void setValue(const QString& value) { value_->setText(value); }
    QString title() const { return title_->text(); }
    QString value() const { return value_->text(); }
    DashboardTint tint() const { return tint_; }

  private:
    QLabel* title_;
    QLabel* value_;
    DashboardTint tint_;
};

}  // namespace ordax
