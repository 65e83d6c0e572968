// A column of rows laid out top to bottom: each row a component with a minimum and a
// maximum height and a width (0: the area's width), or a spacer of a fixed height. Rows
// whose component is hidden take no room.
#pragma once

#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

class ComponentWithLayout {
public:
    explicit ComponentWithLayout(int gap) : gap_(gap) {}

    void addRow(juce::Component* component, int minHeight, int maxHeight, int width);
    void addFixedRow(juce::Component* component, int height, int width) {
        addRow(component, height, height, width);
    }
    void addSpacer(int height);

    int gap() const { return gap_; }
    // One gap for every visible row plus the height of every fixed row.
    int getFixedHeight() const;
    // Shares what the fixed rows leave equally among the visible stretching rows.
    void layOutRows(juce::Rectangle<int> area) const;

private:
    struct Row {
        juce::Component* component = nullptr;  // none for a spacer
        int minHeight = 0;
        int maxHeight = 0;
        int width = 0;
    };
    bool isVisible(const Row& row) const {
        return !row.component || row.component->isVisible();
    }
    bool stretches(const Row& row) const { return row.minHeight != row.maxHeight; }

    int gap_;
    std::vector<Row> rows_;
};
