#pragma once

#include <memory>

namespace platform::ui {

class View;

enum class LayoutAttribute {
    Width,
    Height,
};

// Holds one dimension of a view at a constant: changing the constant resizes the view
// (keeping its top-left corner). The constraint does not keep its view alive.
class LayoutConstraint {
public:
    LayoutConstraint(const std::shared_ptr<View>& view, LayoutAttribute attribute, double constant);

    LayoutAttribute attribute() const { return mAttribute; }
    double constant() const { return mConstant; }
    void setConstant(double constant);

private:
    void apply();

    std::weak_ptr<View> mView;
    LayoutAttribute mAttribute;
    double mConstant;
};

}  // namespace platform::ui
