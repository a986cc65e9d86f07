// Placeholder until this component has sources; removed when the first source lands.
