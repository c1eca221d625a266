module gobgen

go 1.19
