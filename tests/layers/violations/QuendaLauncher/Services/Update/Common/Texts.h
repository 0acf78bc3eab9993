// The lowest stage.
