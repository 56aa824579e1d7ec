#pragma once

// Drives the real window from inside its own event processing: a capture runs inside the Dump
// click, so the test's actions and its answers to modal boxes happen in nested event loops.

#include <QApplication>
#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <functional>

struct SeenBox
{
    QString title;
    QString text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton;
};

class UiDriver : public QObject
{
public:
    explicit UiDriver(int timeoutMs = 15000) : timeoutMs(timeoutMs)
    {
        clock.start();
        // Two timers: Qt never re-enters a timer whose handler is still running, and a step may
        // open a modal box (a nested click) that the other timer then has to answer.
        connect(&stepTimer, &QTimer::timeout, this, [this] { runStep(); });
        connect(&modalTimer, &QTimer::timeout, this, [this] { answerModal(); });
        stepTimer.start(5);
        modalTimer.start(5);
    }

    // Runs act once no modal box is up and ready() holds; steps run in the order given.
    void then(std::function<bool()> ready, std::function<void()> act)
    {
        steps.append({std::move(ready), std::move(act)});
    }
    void then(std::function<void()> act)
    {
        then([] { return true; }, std::move(act));
    }

    // The button pressed on the next message box; OK when nothing is queued.
    void answer(QMessageBox::StandardButton button) { answers.append(button); }

    // Handles a modal widget that is not a message box (the file dialog); null leaves it alone.
    std::function<void(QWidget *)> dialogHandler;
    // Called when the time-out expires, so the test can end a capture that never stops.
    std::function<void()> onTimeout;

    QList<SeenBox> boxes;
    bool timedOut = false;
    qsizetype pendingSteps() const { return steps.size(); }

    QStringList texts() const
    {
        QStringList result;
        for (const SeenBox &box : boxes)
            result.append(box.text);
        return result;
    }

private:
    struct Step
    {
        std::function<bool()> ready;
        std::function<void()> act;
    };

    void answerModal()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal == nullptr)
            return;
        if (clock.elapsed() > timeoutMs) {
            timedOut = true;
            modal->close();
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            pressOn(box);
        } else if (dialogHandler && !modal->property("answeredByTest").toBool()) {
            modal->setProperty("answeredByTest", true);
            dialogHandler(modal);
        }
    }

    void runStep()
    {
        if (QApplication::activeModalWidget() != nullptr)
            return;
        if (clock.elapsed() > timeoutMs) {
            // Unblock whatever is waiting, so the test fails instead of hanging.
            timedOut = true;
            if (onTimeout)
                onTimeout();
        } else if (!steps.isEmpty() && steps.front().ready()) {
            const Step step = steps.takeFirst();
            step.act();
        }
    }

    void pressOn(QMessageBox *box)
    {
        // Boxes live on the stack, so a later one may reuse an earlier one's address: mark them.
        if (!box->isVisible() || box->property("answeredByTest").toBool())
            return;
        box->setProperty("answeredByTest", true);
        QMessageBox::StandardButtons buttons;
        for (QAbstractButton *button : box->buttons())
            buttons |= box->standardButton(button);
        const QMessageBox::StandardButton defaultButton =
            box->defaultButton() ? box->standardButton(box->defaultButton())
                                 : QMessageBox::NoButton;
        boxes.append({box->windowTitle(), box->text(), box->icon(), buttons, defaultButton});
        const QMessageBox::StandardButton press =
            answers.isEmpty() ? QMessageBox::Ok : answers.takeFirst();
        if (QAbstractButton *button = box->button(press))
            button->click();
        else
            box->reject();
    }

    QTimer stepTimer;
    QTimer modalTimer;
    QElapsedTimer clock;
    int timeoutMs;
    QList<Step> steps;
    QList<QMessageBox::StandardButton> answers;
};
