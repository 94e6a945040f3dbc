#pragma once

#include <QDialog>
#include <QImage>
#include <QRect>

#include <functional>

class QTextEdit;

// The shaped about box: its outline is the non-key part of bitmap 145, whose
// picture (key colour transparent) is its whole face; a text box shows the
// notice, and the version and 3D-library lines are painted over the face.
// A left click anywhere on it, the text box included, closes it.
//
// Thread safety: the user-interface thread only.
namespace kivo::settings {

class AboutBox : public QDialog {
    Q_OBJECT
  public:
    // `has3DLibrary` is asked at every paint.
    explicit AboutBox(std::function<bool()> has3DLibrary, QWidget* parent = nullptr);
    ~AboutBox() override;

    // Place of the notice box, client coordinates.
    static constexpr QRect kTextBoxRect{260, 270, 615 - 260, 410 - 270};
    static constexpr const char* kVersion = "1.1.0.0";

    QTextEdit* TextBox() const { return textBox_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::function<bool()> has3DLibrary_;
    QImage face_;     // bitmap 145 with its key entry transparent
    QImage picture_;  // bitmap 149
    QRect drawingRect_;
    QTextEdit* textBox_ = nullptr;  // owned by the dialog (child widget)
};

}  // namespace kivo::settings
