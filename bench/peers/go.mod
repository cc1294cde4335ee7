module murl/peers

go 1.19
