#pragma once
// Everything the home window shows, as Qt properties for the QML views to lay out.
//
// Values are computed with home_values from the model's status and published together in
// `view`; the presenter re-publishes only when a value the window shows has changed, so a
// poll that brings the same status again re-renders nothing. Time moves some values on its
// own (the enrollment countdown each second, the sync line's "há 2 minutos"), so a timer
// recomputes them: every second while a countdown is on screen, otherwise every 15 s.
// Lives on the Qt thread, like the model.

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <functional>

#include "common/calendar.hpp"
#include "common/date.hpp"

namespace zavel::app {

class FamilyModel;

class HomePresenter : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap view READ view NOTIFY viewChanged)
  Q_PROPERTY(QString countdown READ countdown NOTIFY countdownChanged)

 public:
  static constexpr std::chrono::milliseconds kCountdownTick{1000};
  // The sync line's words change at most once a minute after the first; 15 s keeps it
  // within a quarter of that and keeps the offline notice within 15 s of 90 s.
  static constexpr std::chrono::milliseconds kClockTick{15000};

  // `now` is the wall clock; `machine` the calendar used when the daemon's zone is unknown.
  HomePresenter(FamilyModel& model, std::function<Date()> now, Calendar machine,
                QObject* parent = nullptr);

  const QVariantMap& view() const { return view_; }
  QString countdown() const { return countdown_; }
  // How many times `view` has been re-published; for checks that an unchanged poll is quiet.
  int publications() const { return publications_; }

  // The pt_BR text of a localisation key.
  Q_INVOKABLE QString text(const QString& key) const;

  // The four buttons.
  Q_INVOKABLE void install();
  Q_INVOKABLE void pair();
  Q_INVOKABLE void askForTime();

  // Recomputes every value at the current time and publishes what changed.
  void update();

 signals:
  void viewChanged();
  void countdownChanged();

 private:
  FamilyModel& model_;
  std::function<Date()> now_;
  Calendar machine_;
  QVariantMap view_;
  QString countdown_;
  int publications_ = 0;
  QTimer tick_;
};

}  // namespace zavel::app
