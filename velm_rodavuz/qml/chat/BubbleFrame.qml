import velm.widgets 1.0

// A bubble's background: a rounded box whose four corners have radii of their own, with
// an optional outline.
RoundedBox {
}
