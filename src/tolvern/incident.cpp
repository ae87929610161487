// The incident area of the server: its operations join this unit as they are built.
