/*
 * Lays out a top-to-bottom stack in two passes. getFixedHeight adds up the gaps and the heights of
 * the fixed rows, and layOutRows shares what is left among the stretching rows. A row stretches
 * when its minimum and maximum heights differ. Spacers have no component and always count as
 * visible. The order in which rows are added is their order from top to bottom.
 */
#include "app/ui/row_layout.h"

void ComponentWithLayout::addRow(juce::Component* component, int minHeight, int maxHeight,
                                 int width) {
    rows_.push_back({component, minHeight, maxHeight, width});
}

// A spacer's minimum and maximum are equal, so it never stretches.
void ComponentWithLayout::addSpacer(int height) { rows_.push_back({nullptr, height, height, 0}); }

int ComponentWithLayout::getFixedHeight() const {
    int fixed = 0;
    for (const Row& row : rows_) {
        if (!isVisible(row))
            continue;
        fixed += gap_;
        if (!stretches(row))
            fixed += row.minHeight;
    }
    return fixed;
}

void ComponentWithLayout::layOutRows(juce::Rectangle<int> area) const {
    int stretching = 0;
    for (const Row& row : rows_)
        if (isVisible(row) && stretches(row))
            ++stretching;
    // For example, an area 300 high with 100 fixed and two stretching rows gives each row 100.
    // Each row is then held within its own minimum and maximum. When the area is shorter than the
    // fixed height, the share is 0 and stretching rows take their minimum height, which can run
    // past the area.
    const int share = stretching > 0
                          ? std::max(0, area.getHeight() - getFixedHeight()) / stretching
                          : 0;
    int y = area.getY();
    for (const Row& row : rows_) {
        if (!isVisible(row))
            continue;
        int height = row.minHeight;
        if (stretches(row))
            height = std::max(row.minHeight, std::min(share, row.maxHeight));
        if (row.component) {
            const int width = row.width > 0 ? row.width : area.getWidth();
            row.component->setBounds(area.getX(), y, width, height);
        }
        // A gap follows every visible row, including the last one, matching getFixedHeight.
        y += height + gap_;
    }
}
